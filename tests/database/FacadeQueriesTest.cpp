// The facade's per-agent rule and policy queries on small fixtures: group merges,
// exceptions and what makes them useless, trusted applications and firewall rules by
// agent version, severity overrides, changed and withdrawn signatures, rule texts, the
// firewall rule order and the network-signature settings.
#include <algorithm>
#include <map>

#include "tests/database/FacadeFixture.h"
#include "tests/database/SignatureSeed.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

class FacadeQueries : public FacadeTest {
protected:
    // Agent 5 in groups 10 and 11, running version 1500.
    void SetUp() override {
        FacadeTest::SetUp();
        if (HasFatalFailure()) return;
        // Versions 805, 806 and 1500 exist so that agents can refer to them; the version-dependent
        // queries below tell 805 and 806 apart.
        Exec("INSERT INTO Version (VersionId) VALUES (805), (806), (1500)");
        // InsertAgentRow appends the extra column and value to the agent's insert, here VersionId
        // 1500 for agent 5.
        InsertAgentRow(5, "five", ",VersionId", ",1500");
        Exec("INSERT INTO AgentGroupMember VALUES (10, 5), (11, 5)");
    }
};

TEST_F(FacadeQueries, PoliciesOfTwoGroupsMergeIntoOneRecordPerGroupName) {
    Exec(
        "INSERT INTO Policy (PolicyId, IsEnabled, IncludeAllOSGroups, ReactionInfo, ReactionLow, "
        "ReactionMedium, "
        "ReactionHigh) VALUES (2,1,1, 1,4,1,2), (3,1,1, 2,1,1,3), (4,1,0, 0,0,0,1), (5,0,1, 9,9,9,9)");
    // Policy 2 reaches agent 5 through group 10, policies 3 and 4 through group 11, and disabled
    // policy 5 through group 10.
    Exec("INSERT INTO PolicyAgentGroup VALUES (2,10), (3,11), (4,11), (5,10)");
    Exec("INSERT INTO OSGroup VALUES (70, 1, 'Admins', 'S-1-5-32-544'), (71, 1, 'Users', 'S-1-5-32-545')");
    Exec("INSERT INTO PolicyOSGroup VALUES (4,70), (4,71)");
    const std::vector<CPolicyRecord> policies = Facade().GetPolicies(5);
    // Policies 2 and 3 cover all OS groups and merge into one AllUsers record; policy 4 gives one
    // record each for Admins and Users. Per reaction the merge keeps the higher value: info
    // max(1,2) = 2, low max(4,1) = 4, high max(2,3) = 3.
    ASSERT_EQ(policies.size(), 3u);
    EXPECT_EQ(policies[0].groupName(), "Admins");
    EXPECT_EQ(policies[0].groupId(), 70);
    EXPECT_EQ(policies[0].groupSid(), "S-1-5-32-544");
    EXPECT_EQ(policies[0].reactions().reactionHigh, 1);
    const CPolicyRecord& all = policies[1];
    EXPECT_EQ(all.groupName(), "AllUsers");
    EXPECT_EQ(all.groupId(), 1);
    EXPECT_EQ(all.groupSid(), "*");
    EXPECT_EQ(all.reactions().reactionInfo, 2);
    EXPECT_EQ(all.reactions().reactionLow, 4);
    EXPECT_EQ(all.reactions().reactionMedium, 1);
    EXPECT_EQ(all.reactions().reactionHigh, 3) << "the higher of 2 and 3; the disabled policy does not count";
    EXPECT_EQ(policies[2].groupName(), "Users");
    // Agent 6 does not exist here, so it gets no policies.
    EXPECT_TRUE(Facade().GetPolicies(6).empty());
}

TEST_F(FacadeQueries, PolicyOneCoveringAllGroupsIsTheDefaultGroup) {
    // Policy 1 covering all groups becomes the Default group with id 0, not AllUsers with id 1.
    Exec("INSERT INTO Policy (PolicyId, IsEnabled, IncludeAllOSGroups, ReactionHigh) VALUES (1, 1, 1, 3)");
    Exec("INSERT INTO PolicyAgentGroup VALUES (1, 10)");
    const std::vector<CPolicyRecord> policies = Facade().GetPolicies(5);
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].groupName(), "Default");
    EXPECT_EQ(policies[0].groupId(), 0);
    EXPECT_EQ(policies[0].groupSid(), "*");
    EXPECT_EQ(policies[0].reactions().reactionHigh, 3);
}

TEST_F(FacadeQueries, ExceptionsCarryTheirPartsAndUselessOnesAreLoggedOnce) {
    // 20: complete, assigned to the agent; 21: no signatures; 22: no processes; 23: no
    // users or groups; 24: everything "all", through group 11; 25: disabled.
    Exec(
        "INSERT INTO Exception (ExceptionId, IncludeAllOSGroups, IncludeAllProcesses, IncludeAllSignatures, "
        "IsEnabled) VALUES (20,0,0,0,1), (21,1,1,0,1), (22,1,0,1,1), (23,0,1,1,1), (24,1,1,1,1), "
        "(25,1,1,1,0)");
    // Exception 20 reaches agent 5 both directly and through group 10, yet it appears only once
    // below.
    Exec("INSERT INTO ExceptionAgent VALUES (20,5), (21,5), (22,5), (23,5), (25,5)");
    Exec("INSERT INTO ExceptionAgentGroup VALUES (24,11), (20,10)");
    Exec("INSERT INTO ExceptionSignature VALUES (20, 301), (20, 300)");
    Exec("INSERT INTO ExceptionProcess VALUES (20, 'C:\\app.exe')");
    Exec("INSERT INTO ExceptionOSUser VALUES (20, 'bob')");
    Exec("INSERT INTO ExceptionLocalOSGroup VALUES (20, 'Locals')");
    Exec("INSERT INTO OSGroup VALUES (70, 1, 'Admins', 'S-1-5-32-544')");
    Exec("INSERT INTO ExceptionGlobalOSGroup VALUES (20, 70)");
    Exec("INSERT INTO ExceptionParameter VALUES (20, 'path', 'C:\\temp')");

    const std::vector<CExceptionRecord> exceptions = Facade().GetExceptions(5);
    ASSERT_EQ(exceptions.size(), 2u);
    // The order of the two records is not fixed, so the complete one is found by its two
    // signatures.
    const CExceptionRecord& full = exceptions[0].signatures.size() == 2 ? exceptions[0] : exceptions[1];
    const CExceptionRecord& all = exceptions[0].signatures.size() == 2 ? exceptions[1] : exceptions[0];
    std::vector<int32_t> signatures = full.signatures;
    std::sort(signatures.begin(), signatures.end());
    EXPECT_EQ(signatures, (std::vector<int32_t>{300, 301}));
    EXPECT_EQ(full.processes, std::vector<std::string>{"C:\\app.exe"});
    EXPECT_EQ(full.users, std::vector<std::string>{"bob"});
    // Groups hold local group names and the SIDs of global OS groups.
    EXPECT_EQ(full.groups, (std::vector<std::string>{"Locals", "S-1-5-32-544"}));
    ASSERT_EQ(full.parameters.size(), 1u);
    EXPECT_EQ(full.parameters[0], (CExceptionRecord::Parameter{"path", "C:\\temp"}));
    // Exception 24's "all" flags show as signature 0 and "*" for processes, users and groups.
    EXPECT_EQ(all.signatures, std::vector<int32_t>{0});
    EXPECT_EQ(all.processes, std::vector<std::string>{"*"});
    EXPECT_EQ(all.users, std::vector<std::string>{"*"});
    EXPECT_EQ(all.groups, std::vector<std::string>{"*"});

    const char* location = "CDravenorDatabase::GetRuleException";
    // Exceptions 21, 22 and 23 give one warning each. Disabled exception 25 is neither returned
    // nor logged.
    ASSERT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, location), 3u);
    std::map<std::string, std::string> reasons;  // exception id -> message
    for (const auto& entry : m_log.entries) {
        if (entry.source != location) continue;
        std::string id;
        for (const auto& [name, value] : entry.details) {
            if (name == "ExceptionId") id = value;
            if (name == "AgentId") {
                EXPECT_EQ(value, "5");
            }
            if (name == "Resolution") {
                EXPECT_EQ(value, "Exception will be ignored");
            }
        }
        reasons[id] = entry.message;
    }
    EXPECT_EQ(reasons["21"], "Exception references no signatures");
    EXPECT_EQ(reasons["22"], "Exception references no processes");
    EXPECT_EQ(reasons["23"], "Exception references no users, local or global user groups");
}

TEST_F(FacadeQueries, TrustedApplicationsNeedVersion806AndProcesses) {
    InsertAgentRow(6, "old", ",VersionId", ",805");
    InsertAgentRow(7, "new", ",VersionId", ",806");
    Exec("INSERT INTO AgentGroupMember VALUES (12, 6), (12, 7)");
    // The TrustedApp column set to 0 for 42 keeps it out of the result, even though it has a
    // process and its group reaches agent 7.
    Exec("INSERT INTO TrustedApp VALUES (40, 1), (41, 1), (42, 0)");
    Exec("INSERT INTO TrustedAppAgentGroup VALUES (40, 12), (41, 12), (42, 12)");
    Exec("INSERT INTO TrustedAppAgent VALUES (40, 6)");
    Exec("INSERT INTO TrustedAppProcess VALUES (40, 'a.exe'), (40, 'b.exe'), (42, 'c.exe')");

    // Agent 6 runs 805 and gets nothing, even with application 40 assigned to it directly.
    EXPECT_TRUE(Facade().GetTrustedApps(6).empty());
    const std::vector<CExceptionRecord> apps = Facade().GetTrustedApps(7);
    ASSERT_EQ(apps.size(), 1u);
    // A trusted application carries the single signature −1 and only its processes.
    EXPECT_EQ(apps[0].signatures, std::vector<int32_t>{-1});
    EXPECT_EQ(apps[0].processes, (std::vector<std::string>{"a.exe", "b.exe"}));
    EXPECT_TRUE(apps[0].users.empty() && apps[0].groups.empty() && apps[0].parameters.empty());
    // Application 41 reaches agent 7 through group 12 but has no processes, which gives one
    // warning.
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::GetRuleTrustedApp"), 1u)
        << "application 41 has no processes";
}

TEST_F(FacadeQueries, FirewallRulesComeInRuleFileOrderAndOnlyFrom806) {
    InsertAgentRow(6, "old", ",VersionId", ",805");
    // Same reaction and process: protocol 1024 goes after the others, whatever its ranks.
    Exec(
        "INSERT INTO FirewallRule (FirewallRuleID, RuleName, IsEnabled, Reaction, Direction, IPProtocol, "
        "Process, "
        "LocalServiceType, RemoteServiceType, RemoteAddrType, IsLogEnabled, DefinitionDate) VALUES "
        "(1, 'a', 1, 1, 1, 1024, 'x', 1, 1, 1, 1, '2005-03-07 14:05:09'),"
        "(2, 'b', 1, 1, 1, 6,    'x', 0, 0, 0, 0, NULL),"
        "(3, 'c', 1, 2, 1, 1024, 'x', 1, 1, 1, 1, NULL),"
        "(4, 'd', 1, 1, 1, 17,   'y', 0, 0, 0, 0, NULL),"
        "(5, 'e', 1, 1, 2, 6,    'x', 0, 0, 0, 0, NULL),"
        "(6, 'f', 0, 9, 1, 6,    'x', 0, 0, 0, 0, NULL)");
    // Every rule is assigned to both agents. Rule 6 is disabled and never returned.
    Exec("INSERT INTO FirewallRuleExtAgent SELECT FirewallRuleID, 5 FROM FirewallRule");
    Exec("INSERT INTO FirewallRuleExtAgent SELECT FirewallRuleID, 6 FROM FirewallRule");

    std::vector<int32_t> order;
    std::vector<CDravenorDatabase::FirewallRuleRow> rules = Facade().GetFirewallRules(5);
    for (const auto& rule : rules) order.push_back(rule.FirewallRuleID);
    // Reaction desc; then process desc; then 1024 last; then direction desc.
    EXPECT_EQ(order, (std::vector<int32_t>{3, 4, 5, 2, 1}));
    // The last entry is rule 1, the only rule with a DefinitionDate and logging enabled.
    const auto& first = rules.back();
    EXPECT_EQ(first.RuleName, "a");
    EXPECT_EQ(first.IPProtocol, 1024);
    EXPECT_TRUE(first.IsLogEnabled);
    EXPECT_NE(first.DefinitionDate, 0);
    // Agent 6 runs 805 and gets no firewall rules.
    EXPECT_TRUE(Facade().GetFirewallRules(6).empty());
}

TEST_F(FacadeQueries, SeverityOverridesKeepTheHighestOverrideOfTheAgentsGroups) {
    Exec(
        "INSERT INTO Signature (SignatureId, SignatureTypeId, DefaultSeverityLevelId) VALUES "
        "(300, 1, 2), (301, 1, 2), (302, 2, 2)");
    Exec(
        "INSERT INTO SignatureSeverityLevel VALUES (300, 10, 3), (300, 11, 4), (301, 10, 2), (302, 10, 4), "
        "(301, 12, 4)");
    const auto overrides = Facade().GetSeverityLevels(5, 1);
    // Signature 300 has overrides 3 in group 10 and 4 in group 11, and the higher one, 4, is kept.
    // For signature type 2, 302's override of 4 differs from its default of 2, giving the one
    // entry.
    ASSERT_EQ(overrides.size(), 1u) << "301 keeps its default in group 10; group 12 is not the agent's";
    EXPECT_EQ(overrides[0].signatureId, 300);
    EXPECT_EQ(overrides[0].severityLevelId, 4);
    EXPECT_EQ(Facade().GetSeverityLevels(5, 2).size(), 1u);
}

TEST_F(FacadeQueries, LogDisabledSignatures) {
    Exec(
        "INSERT INTO Signature (SignatureId, IsNetworkSignature, AccessLevel, IsLogEnabled) VALUES "
        "(300, 0, 1, 0), (301, 0, 1, 1), (302, 1, 1, 0), (303, 0, 0, 0), (304, 0, 1, 0)");
    Exec("INSERT INTO SignatureExtAgent VALUES (300, 5), (301, 5), (302, 5), (303, 5), (304, 6)");
    // Of these, only 300 is not a network signature, has access level 1, has logging disabled and
    // is assigned to agent 5.
    EXPECT_EQ(Facade().GetLogDisabledSignatures(5), std::vector<int32_t>{300});
}

class FacadeChangedSignatures : public FacadeQueries {
protected:
    void SetUp() override {
        FacadeQueries::SetUp();
        if (HasFatalFailure()) return;
        // The changed-signature rows come from a shared seed in SignatureSeed.
        for (const char* rows : KorvaneTest::kChangedSignatureRows) Exec(rows);
    }

    void SetRules(int32_t lastRulesUid, const char* configModified) {
        // ConfigModifiedOn is stored as integer epoch seconds. Init then reloads the cache so the
        // facade sees the new values.
        Exec("UPDATE Agent SET LastRulesUID=" + std::to_string(lastRulesUid) +
             ", ConfigModifiedOn=extract(epoch from timestamp '" + configModified +
             "')::integer WHERE AgentId=5");
        Facade().Init();
    }
};

TEST_F(FacadeChangedSignatures, WithoutRuleSetEverySignatureIsSentAndNothingWithdrawn) {
    // LastRulesUID 0 means the agent has no rule set yet, so the whole set is sent.
    SetRules(0, "2020-01-01 00:00:00");
    CDravenorDatabase::ChangedSignatures changed = Facade().GetChangedSignatures(5, 1);
    std::sort(changed.toSend.begin(), changed.toSend.end());
    EXPECT_EQ(changed.toSend, (std::vector<int32_t>{300, 301, 303}));
    EXPECT_TRUE(changed.toWithdraw.empty());
}

TEST_F(FacadeChangedSignatures, WithRuleSetOnlyChangesAreSentAndWithdrawalsFollow) {
    SetRules(77, "2020-01-01 00:00:00");
    CDravenorDatabase::ChangedSignatures changed = Facade().GetChangedSignatures(5, 1);
    std::sort(changed.toSend.begin(), changed.toSend.end());
    EXPECT_EQ(changed.toSend, (std::vector<int32_t>{301, 303}));
    EXPECT_EQ(changed.toWithdraw, std::vector<int32_t>{302}) << "303 is still assigned through group 11";
    // Signature type 2 has nothing to send.
    EXPECT_TRUE(Facade().GetChangedSignatures(5, 2).toSend.empty());
}

TEST_F(FacadeChangedSignatures, RuleFilesCarryTheRuleTextsOrNothingForWithdrawals) {
    Exec("INSERT INTO Rules VALUES (301, 2, 'b;'), (301, 1, 'a;')");
    SetRules(77, "2020-01-01 00:00:00");
    KorvaneCommon::CTclFilesResponse files;
    // Each signature becomes a file named CstmSig<id>.rul. 301's texts are joined in rule id
    // order, "a;" then "b;". 303 has no Rules rows and 302 is withdrawn, so both files are empty.
    Facade().GetRuleFiles(5, 1, files);  // package type 1 has signature type 1
    std::map<std::string, std::string> contents;
    for (const auto& file : files.files()) contents[file->name()] = file->GetContent();
    EXPECT_EQ(contents, (std::map<std::string, std::string>{
                            {"CstmSig301.rul", "a;b;"}, {"CstmSig303.rul", ""}, {"CstmSig302.rul", ""}}));
}

TEST_F(FacadeQueries, RuleTextsInRuleOrder) {
    Exec("INSERT INTO Rules VALUES (300, 2, 'second'), (300, 1, 'first'), (301, 1, 'other')");
    // Texts come in ruleId order even though they were inserted in the other order.
    const auto texts = Facade().GetRuleTexts(300);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].ruleId, 1);
    EXPECT_EQ(texts[0].text, "first");
    EXPECT_EQ(texts[1].text, "second");
    // A signature with no Rules rows gives an empty list.
    EXPECT_TRUE(Facade().GetRuleTexts(302).empty());
}

TEST_F(FacadeQueries, NetworkSignatureSettings) {
    Exec(
        "INSERT INTO Signature (SignatureId, IsNetworkSignature, AccessLevel, DefaultSeverityLevelId) VALUES "
        "(400, 1, 1, 2), (401, 1, 1, 3), (402, 0, 1, 2)");
    // 402 is not a network signature and is left out of the settings.
    Exec("INSERT INTO SignatureExtAgent VALUES (400, 5), (401, 5), (402, 5)");
    Exec("INSERT INTO SignatureSeverityLevel VALUES (401, 10, 1), (401, 11, 4)");
    Exec(
        "INSERT INTO Policy (PolicyId, ReactionInfo, ReactionLow, ReactionMedium, ReactionHigh) VALUES "
        "(7, 1, 2, 3, 4), (8, 2, 1, 1, 1)");
    Exec("INSERT INTO PolicyExtAgent VALUES (7, 5), (8, 5)");
    Exec("INSERT INTO Exception (ExceptionId) VALUES (50), (51), (52)");
    Exec("UPDATE Exception SET IsEnabled=0 WHERE ExceptionId=52");
    Exec("INSERT INTO ExceptionExtAgent VALUES (50, 5), (51, 5), (52, 5)");
    Exec("INSERT INTO ExceptionAltSignature VALUES (50, 400), (51, 401), (52, 400)");
    Exec("INSERT INTO ExceptionParameter VALUES (51, 'source', '10.0.0.1'), (52, 'source', '10.0.0.9')");

    const auto settings = Facade().GetNetworkSignatureSettings(5);
    std::map<int32_t, int32_t> levels(settings.effectiveSeverities.begin(),
                                      settings.effectiveSeverities.end());
    // 400 has no override and keeps its default of 2; 401's overrides of 1 and 4 give 4.
    EXPECT_EQ(levels, (std::map<int32_t, int32_t>{{400, 2}, {401, 4}}));
    // Per reaction the highest of the agent's policies.
    EXPECT_EQ(settings.reactionInfo, 2);
    EXPECT_EQ(settings.reactionLow, 2);
    EXPECT_EQ(settings.reactionMedium, 3);
    EXPECT_EQ(settings.reactionHigh, 4);
    // Exception 50 on 400 has no parameters, so 400 is excepted outright. Exception 51 on 401 has
    // a source parameter, which goes into sourceExceptions. Exception 52 is disabled and
    // contributes neither.
    EXPECT_EQ(settings.exceptedSignatures, std::set<int32_t>{400});
    ASSERT_EQ(settings.sourceExceptions.size(), 1u);
    EXPECT_EQ(settings.sourceExceptions.at(401), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(FacadeQueries, AgentModesComeFromTheCachedRecord) {
    Exec(
        "UPDATE Agent SET IPSOpMode=1, IPSRequestedOpMode=2, FirewallOpMode=3, FirewallRequestedOpMode=4, "
        "NIPSStatus=1, NIPSRequestedStatus=0, FirewallStatus=0, FirewallRequestedStatus=1 WHERE AgentId=5");
    // Init after the UPDATE makes the cached record hold the new modes, and GetAgentModes reads
    // them from that record.
    Facade().Init();
    const auto modes = Facade().GetAgentModes(5);
    EXPECT_EQ(modes.IPSOpMode, 1);
    EXPECT_EQ(modes.IPSRequestedOpMode, 2);
    EXPECT_EQ(modes.FirewallOpMode, 3);
    EXPECT_EQ(modes.FirewallRequestedOpMode, 4);
    EXPECT_TRUE(modes.NIPSStatus);
    EXPECT_FALSE(modes.NIPSRequestedStatus);
    EXPECT_FALSE(modes.FirewallStatus);
    EXPECT_TRUE(modes.FirewallRequestedStatus);
    // An agent the cache does not hold throws instead of returning empty modes.
    EXPECT_THROW(Facade().GetAgentModes(99), CDravenorDatabase::CDatabaseInvalidAgentId);

    KorvaneCommon::KorDataMap map;
    Facade().GetAgentModes(5, map);
    // The map form carries the same eight values under numeric keys.
    EXPECT_EQ(map.size(), 8u);
    EXPECT_EQ(map.getInt32(61), 1);
    EXPECT_EQ(map.getInt32(64), 4);
    EXPECT_TRUE(map.getBool(65));
    EXPECT_FALSE(map.getBool(66));
    EXPECT_TRUE(map.getBool(68));
}

}  // namespace
