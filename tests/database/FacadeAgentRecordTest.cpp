// The cached agent record: column kinds as the persistence layer has them, NULLs, text
// widths, change marks, and the round trip through a persistent object of the row type.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "database/AgentRecord.h"
#include "database/CSchemaCatalog.h"
#include "database/DatabaseExceptions.h"

using namespace KorvaneConsole;

namespace {

class AgentRecordTest : public ::testing::Test {
protected:
    CSchemaCatalog m_catalog;
    // Initialised after m_catalog because it is declared after it, so the catalog exists when
    // "Agent" is looked up.
    const RowType& m_agentType = m_catalog.Get("Agent");
};

TEST_F(AgentRecordTest, NewRecordHoldsZerosAndNoChanges) {
    CAgentRecord record(m_agentType);
    EXPECT_EQ(record.GetLong("UdpPort"), 0);
    EXPECT_FALSE(record.GetBit("HIPSStatus"));
    EXPECT_EQ(record.GetString("AgentName"), "");
    // A new record holds zeros, not NULLs, even in a column that can be set to NULL.
    EXPECT_FALSE(record.IsNull("VersionId"));
    EXPECT_FALSE(record.modified());
}

TEST_F(AgentRecordTest, SettersMarkTheirColumnChanged) {
    CAgentRecord record(m_agentType);
    record.SetLong("VersionId", 1500);
    record.SetBit("HIPSStatus", true);
    EXPECT_TRUE(record.modified());
    EXPECT_TRUE(record.IsChanged("VersionId"));
    EXPECT_FALSE(record.IsChanged("UdpPort"));
    // Reading a bit column as a number is allowed, though setting it as a number is refused below.
    EXPECT_EQ(record.GetLong("HIPSStatus"), 1) << "a bit reads as a number too";
    record.SetNull("VersionId");
    EXPECT_TRUE(record.IsNull("VersionId"));
    // A NULL column reads as 0 through GetLong; IsNull is the only way to tell the two apart.
    EXPECT_EQ(record.GetLong("VersionId"), 0);
    record.AcceptChanges();
    EXPECT_FALSE(record.modified());
}

TEST_F(AgentRecordTest, WrongKindsAndUnknownColumnsAreRefused) {
    CAgentRecord record(m_agentType);
    EXPECT_THROW(record.SetBit("VersionId", true), CPersistentObjectException);
    EXPECT_THROW(record.SetLong("HIPSStatus", 1), CPersistentObjectException);
    EXPECT_THROW(record.SetText("UdpPort", "1"), CPersistentObjectException);
    EXPECT_THROW(record.GetString("UdpPort"), CPersistentObjectException);
    EXPECT_THROW(record.GetLong("IP"), CPersistentObjectException);
    EXPECT_THROW(record.GetLong("NoSuchColumn"), CPersistentObjectException);
    // A refused set leaves no change mark, so none of the failures above dirtied the record.
    EXPECT_FALSE(record.modified());
}

TEST_F(AgentRecordTest, TextsAreCutAtTheColumnWidth) {
    CAgentRecord record(m_agentType);
    const FieldType* ip = m_agentType.FindField("IP");
    ASSERT_NE(ip, nullptr);
    // A text 10 characters longer than the column's width is stored cut to exactly ip->len
    // characters.
    record.SetText("IP", std::string(static_cast<size_t>(ip->len) + 10, '1'));
    EXPECT_EQ(record.GetString("IP").size(), static_cast<size_t>(ip->len));
}

TEST_F(AgentRecordTest, RoundTripThroughAPersistentObject) {
    CAgentRecord record(m_agentType);
    record.SetLong("AgentId", 7);
    record.SetText("ComputerName", "it's");
    record.SetNull("VersionId");
    record.SetBit("IsFWNIPSEnabled", true);
    record.AcceptChanges();
    record.SetLong("UpTime", 99);

    CAgentRowObject all(m_agentType);
    // Written with false, every column goes to the object, so its insert text holds the quoted
    // name, with the apostrophe doubled as SQL requires.
    record.WriteTo(all, false);
    EXPECT_NE(all.InsertText().find("'it''s'"), std::string::npos) << all.InsertText();

    CAgentRowObject stored(m_agentType);
    // stored first gets every column and then accepts them, so it matches the row as saved; the
    // second write, with true, carries only UpTime, the one column changed since AcceptChanges,
    // and the update names just that column.
    record.WriteTo(stored, false);
    stored.AcceptChanges();
    record.WriteTo(stored, true);
    EXPECT_EQ(stored.UpdateText(), "UPDATE Agent SET UpTime=99 Where AgentId=7");

    CAgentRecord copy(m_agentType);
    // Loading from an object copies values and NULL marks and leaves the copy unmodified.
    copy.LoadFrom(all);
    EXPECT_EQ(copy.GetString("ComputerName"), "it's");
    EXPECT_TRUE(copy.IsNull("VersionId"));
    EXPECT_TRUE(copy.GetBit("IsFWNIPSEnabled"));
    EXPECT_EQ(copy.GetLong("UpTime"), 99);
    EXPECT_FALSE(copy.modified());
}

TEST_F(AgentRecordTest, StoredValueDoesNotOverwriteAnUnwrittenChange) {
    CAgentRecord record(m_agentType);
    // A stored value is taken as already saved: it changes the value but not the change marks.
    record.StoreLong("AgentState", 3);
    EXPECT_EQ(record.GetLong("AgentState"), 3);
    EXPECT_FALSE(record.modified());
    record.SetLong("AgentState", 1);
    // Here a change not yet written exists, so the stored 3 is dropped and the pending 1 stays.
    record.StoreLong("AgentState", 3);
    EXPECT_EQ(record.GetLong("AgentState"), 1);
    EXPECT_TRUE(record.IsChanged("AgentState"));
}

// The cache reload (record lock kind 1) and a session handler (kind 2) may hold one
// record at the same time: every read must still see a whole value, one of those the
// reload stored, never a half-replaced text.
TEST_F(AgentRecordTest, ReloadWhileAHandlerReadsGivesWholeValues) {
    const std::string shortName = "pc";
    const std::string longName(60, 'L');  // beyond the small-string buffer: a heap text
    CAgentRowObject shortRow(m_agentType);
    CAgentRowObject longRow(m_agentType);
    shortRow.SetText("ComputerName", shortName);
    longRow.SetText("ComputerName", longName);

    CAgentRecord record(m_agentType);
    record.LoadFrom(shortRow);
    std::atomic<bool> done{false};
    std::thread reload([&] {
        // 20000 loads alternate long and short; the last, i = 19999, is odd and loads the short
        // row, which the final check relies on.
        for (int i = 0; i < 20000; ++i) record.LoadFrom(i % 2 == 0 ? longRow : shortRow);
        done = true;
    });
    int torn = 0;
    while (!done) {
        const std::string name = record.GetString("ComputerName");
        if (name != shortName && name != longName) ++torn;
        // The reader also writes a column during the reload, so setters are exercised against it
        // as well.
        record.SetLong("LastConnectionTime", 7);
    }
    reload.join();
    EXPECT_EQ(torn, 0);
    // The final value is the short name because the last load used shortRow.
    EXPECT_EQ(record.GetString("ComputerName"), shortName);
}

}  // namespace
