// Policy and exception records: their wire forms and sizes, the merge of the policies
// of several agent groups, and the naming rule for new agents.
#include <gtest/gtest.h>

#include <vector>

#include "common/ExceptionRecord.h"
#include "common/PolicyRecord.h"
#include "database/AgentNameSet.h"

using namespace KorvaneConsole;

namespace {

// Serializes one record into a fresh buffer and checks that Serialize moves the cursor by exactly
// size() bytes.
template <typename Record>
std::vector<uint8_t> Wire(const Record& record) {
    // Eight spare bytes filled with 0xEE sit past size(), so a write of up to eight bytes too many
    // stays inside the buffer; resize drops the spare bytes before the compare.
    std::vector<uint8_t> buffer(record.size() + 8, 0xEE);
    uint8_t* cursor = buffer.data();
    record.Serialize(cursor);
    EXPECT_EQ(static_cast<size_t>(cursor - buffer.data()), record.size())
        << "size() disagrees with Serialize";
    buffer.resize(record.size());
    return buffer;
}

TEST(PolicyRecord, WireFormIsNameIdSidThenFourReactions) {
    // Each string is a 4-byte big-endian length followed by its bytes, with no terminator, and
    // each integer is 4 bytes big-endian: -2 gives FF FF FF FE and 0x01020304 gives 1 2 3 4. The
    // total is 4+2 + 4 + 4+1 + 16 = 31.
    CPolicyRecord record("Ad", -2, "S", PolicyReactions{1, 2, 3, 0x01020304});
    const std::vector<uint8_t> expected = {0, 0, 0, 2, 'A', 'd', 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 'S', 0,
                                           0, 0, 1, 0, 0,   0,   2,    0,    0,    0,    3, 1, 2, 3, 4};
    EXPECT_EQ(record.size(), 31u);
    EXPECT_EQ(Wire(record), expected);
    // An empty record keeps its two zero lengths, its id and its four reactions: 4 + 4 + 4 + 16 =
    // 28.
    EXPECT_EQ(CPolicyRecord().size(), 28u);
}

// The all-groups entries of policies 5 and 6 fold into one AllUsers record, and each reaction
// takes the larger of the two: info max(4,1)=4, low max(1,3)=3, medium 2, high max(2,3)=3. The
// named Admins record stays separate and comes first.
TEST(PolicyMerge, TwoGroupsKeepTheHighestOfEachReaction) {
    CPolicyMerge merge;
    merge.Add(CPolicyMerge::AllGroupsEntry(5, PolicyReactions{4, 1, 2, 2}));
    merge.Add(CPolicyMerge::AllGroupsEntry(6, PolicyReactions{1, 3, 2, 3}));
    merge.Add(CPolicyRecord("Admins", 9, "S-1-5-32-544", PolicyReactions{0, 0, 0, 1}));
    const auto records = merge.Result();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].groupName(), "Admins");
    EXPECT_EQ(records[1].groupName(), "AllUsers");
    EXPECT_EQ(records[1].groupId(), 1);
    EXPECT_EQ(records[1].groupSid(), "*");
    EXPECT_EQ(records[1].reactions().reactionInfo, 4);
    EXPECT_EQ(records[1].reactions().reactionLow, 3);
    EXPECT_EQ(records[1].reactions().reactionMedium, 2);
    EXPECT_EQ(records[1].reactions().reactionHigh, 3);
}

// Unlike policies 5 and 6, policy 1's all-groups entry becomes Default with id 0.
TEST(PolicyMerge, PolicyOneCoveringAllGroupsIsTheDefaultGroup) {
    const CPolicyRecord entry = CPolicyMerge::AllGroupsEntry(1, PolicyReactions{});
    EXPECT_EQ(entry.groupName(), "Default");
    EXPECT_EQ(entry.groupId(), 0);
    EXPECT_EQ(entry.groupSid(), "*");
}

TEST(ExceptionRecord, WireFormAndSize) {
    CExceptionRecord record;
    record.signatures = {7, -1};
    record.processes = {"a.exe"};
    record.users = {};
    record.groups = {"G", ""};
    record.parameters = {{"n", "vv"}};
    // 4+8 | 4+9 | 4 | 4+5+4 | 4+8+3
    EXPECT_EQ(record.size(), 12u + 13u + 4u + 13u + 15u);
    // -1 serializes as four 0xFF bytes. An empty string is a bare zero length, and each parameter
    // is its name followed by its value, each with its own length prefix.
    const std::vector<uint8_t> expected = {0,  0, 0, 2, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF,  // signatures
                                           0,  0, 0, 1, 0, 0, 0, 5, 'a',  '.',  'e',  'x',  'e',  // processes
                                           0,  0, 0, 0,                                           // users
                                           0,  0, 0, 2, 0, 0, 0, 1, 'G',  0,    0,    0,    0,    // groups
                                           0,  0, 0, 1, 0, 0, 0, 1, 'n',  0,    0,    0,    2,   'v',
                                           'v'};  // parameters
    EXPECT_EQ(Wire(record), expected);
}

TEST(ExceptionRecord, EmptyRecordAndTrustedApplication) {
    // Five empty lists, each a 4-byte zero count: 5 × 4 = 20.
    EXPECT_EQ(CExceptionRecord().size(), 20u);
    const CExceptionRecord app = CExceptionRecord::TrustedApplication({"x"});
    EXPECT_EQ(app.signatures, std::vector<int32_t>{-1});
    EXPECT_EQ(app.processes, std::vector<std::string>{"x"});
    EXPECT_TRUE(app.users.empty() && app.groups.empty() && app.parameters.empty());
    // One signature costs 4+4, the one process "x" costs 4+4+1, and the three empty lists cost 4
    // each.
    EXPECT_EQ(app.size(), 8u + 9u + 4u + 4u + 4u);
}

// Choose returns the name unchanged while no name equal to it ignoring ASCII case is taken.
// Otherwise it appends ':' and the agent id, and Contains and Remove compare the same way.
TEST(AgentNameSet, NamesAreUniqueWithoutRegardToCase) {
    CAgentNameSet names;
    EXPECT_EQ(names.Choose("PC1", 6), "PC1");
    EXPECT_EQ(names.Choose("pc1", 7), "pc1:7");
    EXPECT_EQ(names.Choose("Pc1", 8), "Pc1:8");
    EXPECT_TRUE(names.Contains("PC1:7"));
    names.Remove("pC1");
    EXPECT_EQ(names.Choose("pc1", 9), "pc1") << "a released name is free again";
    // Only ASCII letters fold: other bytes compare as they are.
    EXPECT_EQ(names.Choose("\xE9t\xE9", 10), "\xE9t\xE9");
    // The only foldable letter pair here is t and T; the high bytes differ, so the second name
    // does not clash and gets no suffix.
    EXPECT_EQ(names.Choose("\xC9T\xC9", 11), "\xC9T\xC9");
}

TEST(AgentNameSet, FallbackNameThatIsItselfInUseGetsAFurtherSuffix) {
    CAgentNameSet names;
    EXPECT_EQ(names.Choose("PC:5", 4), "PC:5");
    EXPECT_EQ(names.Choose("PC", 1), "PC");
    // The fallback "pc:5" itself clashes with the taken "PC:5", so a further "-2" is added.
    EXPECT_EQ(names.Choose("pc", 5), "pc:5-2");
    names.Remove("pc:5-2");  // agent 5's registration failed
    EXPECT_TRUE(names.Contains("PC:5")) << "agent 4's name was freed";
}

TEST(AgentNameSet, NameHeldTwiceStaysInUseUntilBothLetGo) {
    // Rows stored before names were unique may share one; each removal frees one holder.
    CAgentNameSet names;
    // Insert answers false when the name is already held, yet that holder still counts, so two
    // Removes are needed before Contains turns false.
    EXPECT_TRUE(names.Insert("Host"));
    EXPECT_FALSE(names.Insert("HOST"));
    names.Remove("host");
    EXPECT_TRUE(names.Contains("host"));
    names.Remove("host");
    EXPECT_FALSE(names.Contains("host"));
}

TEST(AgentNameSet, FallbackNameKeepsItsSuffixWithinTheLimit) {
    CAgentNameSet names;
    const std::string longName(120, 'x');
    // A 120-character name is cut to 100. For the fallback, the base is cut further so that the
    // ":123456" suffix survives whole and the result is exactly kMaxNameLength long.
    EXPECT_EQ(names.Choose(longName, 1), std::string(100, 'x'));
    const std::string second = names.Choose(longName, 123456);
    EXPECT_EQ(second.size(), CAgentNameSet::kMaxNameLength);
    EXPECT_EQ(second.substr(second.size() - 7), ":123456");
}

}  // namespace
