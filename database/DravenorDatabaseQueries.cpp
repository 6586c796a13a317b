// The per-agent rule and policy queries of the facade: policies, exceptions, trusted
// applications, severity overrides, signatures to send or withdraw, rule texts, firewall
// rules and network-signature settings. Each opens its own session; nothing is cached.
#include "common/DiagnosticRecord.h"
#include "database/CDBResultSet.h"
#include "database/CDravenorDatabase.h"
#include "database/FormatText.h"
#include "database/SignatureRuleFile.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityWarning;

namespace {

// One column of the rows related to parent through the child row type, in cursor order.
template <typename Value, typename Read>
std::vector<Value> RelatedValues(const APersistentObject& parent, const RowType& childType,
                                 CPersistentObjectSession& objects, Read read) {
    // Walks the related rows with HasRow for the first and Next for each later one, so no related
    // rows gives an empty vector.
    std::vector<Value> values;
    auto rows = parent.Related(childType, objects);
    for (bool more = rows->HasRow(); more; more = rows->Next()) values.push_back(read(rows->Row()));
    return values;
}

std::vector<std::string> RelatedTexts(const APersistentObject& parent, const RowType& childType,
                                      const char* column, CPersistentObjectSession& objects) {
    return RelatedValues<std::string>(parent, childType, objects,
                                      [column](const auto& row) { return row.GetString(column); });
}

// Inserts "Max(" before and ")" after the first occurrence of the column text.
void WrapInMax(std::string& select, const std::string& column) {
    // The closing ")" goes in first, so at still points at the column when "Max(" is inserted. For
    // example, "A.B, C" with column "A.B" becomes "Max(A.B), C". A column that is not present
    // leaves the text unchanged.
    const size_t at = select.find(column);
    if (at == std::string::npos) return;
    select.insert(at + column.size(), ")");
    select.insert(at, "Max(");
}

// A linear search that keeps first-seen order; a value already present is dropped.
void AddUnique(std::vector<int32_t>& list, int32_t value) {
    for (int32_t present : list) {
        if (present == value) return;
    }
    list.push_back(value);
}

// The rows of one type linked to the agent itself or to one of its groups: the type's
// select text followed by each FROM/WHERE tail (formatted with the AgentId). The objects
// belong to the session.
std::vector<APersistentObject*> SelectOfAgentAndGroups(CPersistentObjectSession& objects, const RowType& type,
                                                       const char* agentTail, const char* groupTail,
                                                       int32_t agentId) {
    // agentTail has to end with "Union ", so that the two formatted selects form one UNION query.
    CQueryCursor cursor(objects, type);
    const std::string& select = type.selectString();
    // For agent 42, this is the select plus the agent tail with 42 and "Union ", followed by the
    // select again plus the group tail with 42.
    const std::string sql = select + FormatText(agentTail, agentId) + select + FormatText(groupTail, agentId);
    std::vector<APersistentObject*> rows;
    for (bool more = cursor.Query(sql); more; more = cursor.Next()) rows.push_back(cursor.Current());
    return rows;
}

// Every exception skipped by GetExceptions is logged through this as a warning, with its
// ExceptionId, the AgentId and the resolution text.
void LogIgnoredException(const char* reason, int32_t exceptionId, int32_t agentId) {
    DiagnosticRecord record(SeverityWarning, reason, "CDravenorDatabase::GetRuleException");
    record.AddDetail("ExceptionId", std::to_string(exceptionId));
    record.AddDetail("AgentId", std::to_string(agentId));
    record.AddDetail("Resolution", "Exception will be ignored");
}

}  // namespace

// Enabled policies reach the agent through its agent groups. Their ids and reactions are copied
// into Kept inside the first block, so the Policy cursor is gone before any OSGroup cursor opens
// on the same session.
std::vector<CPolicyRecord> CDravenorDatabase::GetPolicies(int32_t agentId) {
    struct Kept {
        int32_t policyId;
        bool includeAllOSGroups;
        PolicyReactions reactions;
    };
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    const RowType& policyType = Row("Policy");
    std::vector<Kept> policies;
    {
        CQueryCursor cursor(session.objects(), policyType);
        const std::string sql = policyType.selectString() +
                                "From Policy,PolicyAgentGroup PAG,AgentGroupMember AGM " +
                                FormatText(
                                    "Where Policy.PolicyId=PAG.PolicyId and "
                                    "PAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=%d and "
                                    "Policy.IsEnabled=1",
                                    agentId);
        for (bool more = cursor.Query(sql); more; more = cursor.Next()) {
            const APersistentObject& row = cursor.Row();
            policies.push_back({row.GetLong("PolicyId"), row.GetBit("IncludeAllOSGroups"),
                                PolicyReactions{row.GetLong("ReactionInfo"), row.GetLong("ReactionLow"),
                                                row.GetLong("ReactionMedium"), row.GetLong("ReactionHigh")}});
        }
    }

    CPolicyMerge merge;
    const RowType& groupType = Row("OSGroup");
    for (const Kept& policy : policies) {
        if (policy.includeAllOSGroups) {
            // A policy covering all OS groups adds one all-groups entry and skips the OSGroup
            // query.
            merge.Add(CPolicyMerge::AllGroupsEntry(policy.policyId, policy.reactions));
            continue;
        }
        CQueryCursor cursor(session.objects(), groupType);
        const std::string sql =
            groupType.selectString() + "From OSGroup,PolicyOSGroup POG " +
            FormatText("Where POG.PolicyId=%d and POG.OSGroupID=OSGroup.OSGroupId", policy.policyId);
        for (bool more = cursor.Query(sql); more; more = cursor.Next()) {
            const APersistentObject& row = cursor.Row();
            // Each OS group linked to the policy is added with that policy's reactions;
            // CPolicyMerge combines the entries for the result.
            merge.Add(CPolicyRecord(row.GetString("OSGroupName"), row.GetLong("OSGroupId"),
                                    row.GetString("OSGroupSid"), policy.reactions));
        }
    }
    return merge.Result();
}

// An exception is returned only if it has signatures, processes, and at least one user or group,
// each of which is either present or covered by its include-all bit. The first missing part logs a
// warning and skips the exception.
std::vector<CExceptionRecord> CDravenorDatabase::GetExceptions(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    CPersistentObjectSession& objects = session.objects();
    const RowType& exceptionType = Row("Exception");
    const std::vector<APersistentObject*> exceptions = SelectOfAgentAndGroups(
        objects, exceptionType,
        "From Exception,ExceptionAgent EA Where IsEnabled=1 and Exception.ExceptionId=EA.ExceptionId "
        "and "
        "EA.AgentId=%d Union ",
        "From Exception,ExceptionAgentGroup EAG,AgentGroupMember AGM Where IsEnabled=1 and "
        "Exception.ExceptionId=EAG.ExceptionId and EAG.AgentGroupId=AGM.AgentGroupId and "
        "AGM.AgentId=%d",
        agentId);

    std::vector<CExceptionRecord> records;
    for (APersistentObject* exception : exceptions) {
        const int32_t exceptionId = exception->GetLong("ExceptionId");
        CExceptionRecord record;

        if (exception->GetBit("IncludeAllSignatures")) {
            // IncludeAllSignatures is carried as the single entry 0 instead of a list of signature
            // ids.
            record.signatures.push_back(0);
        } else {
            record.signatures =
                RelatedValues<int32_t>(*exception, Row("ExceptionSignature"), objects,
                                       [](const auto& row) { return row.GetLong("SignatureId"); });
            if (record.signatures.empty()) {
                LogIgnoredException("Exception references no signatures", exceptionId, agentId);
                continue;
            }
        }

        if (exception->GetBit("IncludeAllProcesses")) {
            // IncludeAllProcesses, and IncludeAllOSGroups below, are carried as a single "*"
            // entry.
            record.processes.push_back("*");
        } else {
            record.processes = RelatedTexts(*exception, Row("ExceptionProcess"), "Process", objects);
            if (record.processes.empty()) {
                LogIgnoredException("Exception references no processes", exceptionId, agentId);
                continue;
            }
        }

        if (exception->GetBit("IncludeAllOSGroups")) {
            record.users.push_back("*");
            record.groups.push_back("*");
        } else {
            // Users and local groups are stored as names. The global groups found by the join
            // below are added to the same groups list as OSGroupSid values.
            record.users = RelatedTexts(*exception, Row("ExceptionOSUser"), "OSUserName", objects);
            record.groups =
                RelatedTexts(*exception, Row("ExceptionLocalOSGroup"), "LocalOSGroupName", objects);
            const RowType& groupType = Row("OSGroup");
            CQueryCursor global(objects, groupType);
            const std::string sql =
                groupType.selectString() +
                FormatText(
                    "FROM OSGroup INNER JOIN  ExceptionGlobalOSGroup ON OSGroup.OSGroupID = "
                    "ExceptionGlobalOSGroup.GlobalOSGroupID WHERE "
                    "ExceptionGlobalOSGroup.ExceptionID = %d",
                    exceptionId);
            for (bool more = global.Query(sql); more; more = global.Next())
                record.groups.push_back(global.Row().GetString("OSGroupSid"));
            // Only an exception with no users and no groups of either kind is skipped; one of them
            // is enough.
            if (record.users.empty() && record.groups.empty()) {
                LogIgnoredException("Exception references no users, local or global user groups", exceptionId,
                                    agentId);
                continue;
            }
        }

        // Parameters are optional; each becomes a name and value pair, in cursor order.
        auto parameters = exception->Related(Row("ExceptionParameter"), objects);
        for (bool more = parameters->HasRow(); more; more = parameters->Next()) {
            record.parameters.emplace_back(parameters->Row().GetString("ExceptionParameterName"),
                                           parameters->Row().GetString("ExceptionParameterValue"));
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Both the agent and the group branch also require Agent.VersionID >= 806, so an agent below that
// value gets an empty list.
std::vector<CExceptionRecord> CDravenorDatabase::GetTrustedApps(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    CPersistentObjectSession& objects = session.objects();
    const RowType& appType = Row("TrustedApp");
    const std::vector<APersistentObject*> apps = SelectOfAgentAndGroups(
        objects, appType,
        "From TrustedApp,TrustedAppAgent EA, Agent Where IsEnabled=1 and "
        "TrustedApp.TrustedAppId=EA.TrustedAppId and EA.AgentId=%d and Agent.AgentID = EA.AgentID "
        "and "
        "Agent.VersionID >= 806 Union ",
        "From TrustedApp,TrustedAppAgentGroup EAG,AgentGroupMember AGM, Agent Where IsEnabled=1 and "
        "TrustedApp.TrustedAppId=EAG.TrustedAppId and EAG.AgentGroupId=AGM.AgentGroupId and "
        "AGM.AgentId=%d and Agent.AgentID = AGM.AgentID and Agent.VersionID >= 806 ",
        agentId);

    std::vector<CExceptionRecord> records;
    for (APersistentObject* app : apps) {
        std::vector<std::string> processes = RelatedTexts(*app, Row("TrustedAppProcess"), "Process", objects);
        // An app with no processes is logged as a warning and skipped; the others become
        // trusted-application records carrying only their processes.
        if (processes.empty()) {
            DiagnosticRecord record(SeverityWarning, "TrustedApp references no processes",
                                    "CDravenorDatabase::GetRuleTrustedApp");
            record.AddDetail("TrustedAppId", std::to_string(app->GetLong("TrustedAppId")));
            record.AddDetail("AgentId", std::to_string(agentId));
            record.AddDetail("Resolution", "TrustedApp will be ignored");
            continue;
        }
        records.push_back(CExceptionRecord::TrustedApplication(std::move(processes)));
    }
    return records;
}

// For each signature of the type, Max picks the highest override among the agent's groups, limited
// to overrides that differ from the signature's default. For example, groups 3 and 5 setting
// levels 2 and 4 on signature 100, whose default is 1, give the pair (100, 4).
std::vector<CDravenorDatabase::SeverityOverride> CDravenorDatabase::GetSeverityLevels(
    int32_t agentId, int32_t signatureTypeId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    const RowType& levelType = Row("SignatureSeverityLevel");
    std::string sql = levelType.selectString();
    WrapInMax(sql, "SignatureSeverityLevel.SeverityLevelId");
    WrapInMax(sql, "SignatureSeverityLevel.AgentGroupId");
    sql += "From SignatureSeverityLevel,Signature,AgentGroupMember ";
    sql += FormatText(
        "Where AgentGroupMember.AgentId=%d and Signature.SignatureTypeId=%d and "
        "SignatureSeverityLevel.SignatureId=Signature.SignatureId and "
        "SignatureSeverityLevel.AgentGroupId=AgentGroupMember.AgentGroupId and "
        "Signature.DefaultSeverityLevelId<>SignatureSeverityLevel.SeverityLevelId ",
        agentId, signatureTypeId);
    // The grouping yields one row per SignatureId, so the two Max columns belong to the same
    // signature.
    sql += "Group By SignatureSeverityLevel.SignatureId";

    std::vector<SeverityOverride> overrides;
    CQueryCursor cursor(session.objects(), levelType);
    for (bool more = cursor.Query(sql); more; more = cursor.Next()) {
        overrides.push_back({cursor.Row().GetLong("SignatureId"), cursor.Row().GetLong("SeverityLevelId")});
    }
    return overrides;
}

std::vector<int32_t> CDravenorDatabase::GetLogDisabledSignatures(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypeAutoCommit);
    CSqlStatement statement(session.plain().Connection());
    statement.ExecuteStatement(FormatText(
        "SELECT s.SignatureID FROM Signature s INNER JOIN SignatureExtAgent sat ON s.SignatureID = "
        "sat.SignatureID AND sat.AgentID = %d WHERE s.IsNetworkSignature = 0 AND s.AccessLevel>0 and "
        "s.IsLogEnabled=0",
        agentId));
    std::vector<int32_t> signatures;
    CDBResultSet rows(statement.Handle());
    while (rows.next()) signatures.push_back(rows.getLong(1));
    return signatures;
}

// With LastRulesUID 0, since stays 0: every verified signature of the type assigned to the agent
// or its groups is sent, and none is withdrawn.
CDravenorDatabase::ChangedSignatures CDravenorDatabase::GetChangedSignatures(int32_t agentId,
                                                                             int32_t signatureTypeId) {
    int32_t lastRulesUid = 0;
    time_t since = 0;
    {
        // The agent handle is released at the end of this block, before the database sessions
        // open.
        CAgentHandle agent = GetAgent(agentId, AccessSharedB);
        lastRulesUid = agent.record().GetLong("LastRulesUID");
        if (lastRulesUid != 0) since = static_cast<uint32_t>(agent.record().GetLong("ConfigModifiedOn"));
    }
    // The same time text is spliced through %s into all three queries, so all of them compare
    // against one cutoff.
    const std::string t = CTimeFieldValue(since).ToString();
    const char* time = t.c_str();

    ChangedSignatures result;
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    {
        const RowType& signatureType = Row("Signature");
        const std::string& select = signatureType.selectString();
        const std::string sql =
            select + "From Signature, SignatureAgent2 SA " +
            FormatText(
                "Where Signature.Verified=1 and Signature.SignatureId=SA.SignatureId and SA.AgentId=%d and "
                "(SA.LastModifiedDate>=%s or Signature.LastModifiedOn>=%s) and SA.Deleted=0 and "
                "Signature.SignatureTypeId=%d ",
                agentId, time, time, signatureTypeId) +
            "Union " + select + "From Signature,SignatureAgentGroup2 SAG,AgentGroupMember AGM " +
            FormatText(
                "Where Signature.Verified=1 and Signature.SignatureId=SAG.SignatureId and "
                "SAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=%d and (SAG.LastModifiedDate>=%s or "
                "Signature.LastModifiedOn>=%s) and SAG.Deleted=0 and Signature.SignatureTypeId=%d ",
                agentId, time, time, signatureTypeId);
        CQueryCursor cursor(session.objects(), signatureType);
        // AddUnique keeps each SignatureId once, even when the agent and group branches of the
        // union both return it.
        for (bool more = cursor.Query(sql); more; more = cursor.Next())
            AddUnique(result.toSend, cursor.Row().GetLong("SignatureId"));
    }
    if (lastRulesUid == 0) return result;

    std::vector<int32_t> withdrawn;
    {
        const RowType& agentSignatures = Row("SignatureAgent2");
        // A signature is withdrawn when its direct assignment was deleted after the cutoff, or
        // when it is still assigned but changed after the cutoff to unverified or to another
        // signature type.
        const std::string sql =
            agentSignatures.selectString() +
            "From SignatureAgent2 Left Outer Join Signature S On SignatureAgent2.SignatureId=S.SignatureId " +
            FormatText(
                "Where SignatureAgent2.AgentId=%d and ((SignatureAgent2.LastModifiedDate>=%s and "
                "SignatureAgent2.Deleted=1) or (SignatureAgent2.Deleted=0 and S.LastModifiedOn>=%s and "
                "(S.Verified=0 or S.SignatureTypeId<>%d)))",
                agentId, time, time, signatureTypeId);
        CQueryCursor cursor(session.objects(), agentSignatures);
        for (bool more = cursor.Query(sql); more; more = cursor.Next())
            AddUnique(withdrawn, cursor.Row().GetLong("SignatureId"));
    }
    {
        const RowType& groupSignatures = Row("SignatureAgentGroup2");
        const std::string sql =
            groupSignatures.selectString() +
            "From AgentGroupMember AGM,SignatureAgentGroup2 Left Outer Join Signature S On "
            "SignatureAgentGroup2.SignatureId=S.SignatureId " +
            FormatText(
                "Where AGM.AgentId=%d and AGM.AgentGroupId=SignatureAgentGroup2.AgentGroupId and "
                "((SignatureAgentGroup2.LastModifiedDate>=%s and SignatureAgentGroup2.Deleted=1) or "
                "(SignatureAgentGroup2.Deleted=0 and S.LastModifiedOn>=%s and (S.Verified=0 or "
                "S.SignatureTypeId<>%d)))",
                agentId, time, time, signatureTypeId);
        CQueryCursor cursor(session.objects(), groupSignatures);
        for (bool more = cursor.Query(sql); more; more = cursor.Next())
            AddUnique(withdrawn, cursor.Row().GetLong("SignatureId"));
    }
    // A signature withdrawn on one path (say, from the agent) but still assigned on
    // another (its group) stays with the agent: sending wins.
    for (int32_t signatureId : withdrawn) {
        bool sent = false;
        // A linear search per withdrawn id; any match in toSend keeps the id off the withdraw
        // list.
        for (int32_t toSend : result.toSend) sent = sent || toSend == signatureId;
        if (!sent) result.toWithdraw.push_back(signatureId);
    }
    return result;
}

// The select is built from a key on SignatureId, so only that signature's rules are read.
std::vector<CDravenorDatabase::RuleText> CDravenorDatabase::GetRuleTexts(int32_t signatureId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    const RowType& rulesType = Row("Rules");
    CPersistentKey key(rulesType);
    key.AddLong("SignatureId", signatureId);
    // In RuleId order: the rule file is the concatenation of the texts.
    const std::string sql = rulesType.selectString() + "From Rules" + key.WhereClause() + " Order By RuleId";
    std::vector<RuleText> texts;
    CQueryCursor cursor(session.objects(), rulesType);
    for (bool more = cursor.Query(sql); more; more = cursor.Next())
        texts.push_back({cursor.Row().GetLong("RuleId"), cursor.Row().GetString("RuleText")});
    return texts;
}

// Only enabled rules on the agent's own assignment are read, and only for agents whose VersionID
// is at least 806. The vector keeps the ORDER BY order, whose rank functions run in the database.
std::vector<CDravenorDatabase::FirewallRuleRow> CDravenorDatabase::GetFirewallRules(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    const RowType& ruleType = Row("FirewallRule");
    const std::string sql =
        ruleType.selectString() +
        FormatText(
            "From FirewallRule,FirewallRuleExtAgent EA, Agent Where IsEnabled=1 and "
            "FirewallRule.FirewallRuleId=EA.FirewallRuleId and EA.AgentId=%d and Agent.AgentID = EA.AgentID "
            "and "
            "Agent.VersionID >= 806 ",
            agentId) +
        " ORDER BY Reaction desc, Process desc, (case IPProtocol when 1024 then 1 else 0 end),  "
        "dbo.GetServiceRank(LocalServiceType), dbo.GetServiceRank(RemoteServiceType),  "
        "dbo.GetAddressRank(RemoteAddrType), Direction desc, IsLogEnabled desc";
    std::vector<FirewallRuleRow> rules;
    CQueryCursor cursor(session.objects(), ruleType);
    for (bool more = cursor.Query(sql); more; more = cursor.Next()) {
        const APersistentObject& row = cursor.Row();
        FirewallRuleRow rule;
        rule.FirewallRuleID = row.GetLong("FirewallRuleID");
        rule.RuleName = row.GetString("RuleName");
        const auto& definition = static_cast<const CTimeFieldValue&>(row.Value("DefinitionDate"));
        // A NULL DefinitionDate becomes 0 rather than an epoch time.
        rule.DefinitionDate = definition.IsNull() ? 0 : static_cast<int64_t>(definition.ToEpoch());
        rule.IsEnabled = row.GetBit("IsEnabled");
        rule.AccessLevel = row.GetLong("AccessLevel");
        rule.Reaction = row.GetLong("Reaction");
        rule.Direction = row.GetLong("Direction");
        rule.IPProtocol = row.GetLong("IPProtocol");
        rule.NonIPProtocol = row.GetLong("NonIPProtocol");
        rule.RemoteAddrType = row.GetLong("RemoteAddrType");
        rule.RemoteIPAddr = row.GetString("RemoteIPAddr");
        rule.LocalServiceType = row.GetLong("LocalServiceType");
        rule.LocalService = row.GetString("LocalService");
        rule.RemoteServiceType = row.GetLong("RemoteServiceType");
        rule.RemoteService = row.GetString("RemoteService");
        rule.Process = row.GetString("Process");
        rule.RuleType = row.GetLong("RuleType");
        rule.TimeInterval = row.GetLong("TimeInterval");
        rule.IsLogEnabled = row.GetBit("IsLogEnabled");
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Four independent queries share one session. Each statement lives in its own block, so it is
// released before the next one runs.
CDravenorDatabase::NetworkSignatureSettings CDravenorDatabase::GetNetworkSignatureSettings(int32_t agentId) {
    NetworkSignatureSettings settings;
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    {
        std::unique_ptr<CSqlStatement> statement = session.Statement();
        // Per network signature assigned to the agent, the highest override among the agent's
        // groups is used; without one, the signature's default severity is used.
        statement->ExecuteStatement(FormatText(
            "select s.SignatureID, case when max(l.SeverityLevelID) is null then "
            "max(s.DefaultSeverityLevelID) else "
            "max(l.SeverityLevelID) end as EffectiveSeverityLevel from Signature s left outer join "
            "SignatureSeverityLevel l on l.SignatureID = s.SignatureID and l.AgentGroupID in (select "
            "AgentGroupID "
            "from AgentGroupMember m where m.AgentID = %d) where s.isNetworkSignature = 1 and s.AccessLevel "
            "> 0 and "
            "s.SignatureID in (select SignatureID from SignatureExtAgent x where x.AgentID = %d) group by "
            "s.SignatureID ",
            agentId, agentId));
        CDBResultSet rows(statement->Handle());
        while (rows.next()) settings.effectiveSeverities.emplace_back(rows.getLong(1), rows.getLong(2));
    }
    {
        std::unique_ptr<CSqlStatement> statement = session.Statement();
        statement->ExecuteStatement(
            FormatText("select\tmax(p.ReactionInfo) as ReactionInfo, max(p.ReactionLow) as ReactionLow,\t"
                       "max(p.ReactionMedium) as ReactionMedium, max(p.ReactionHigh) as ReactionHigh from "
                       "PolicyExtAgent "
                       "x inner join Policy p on x.policyID = p.policyID where AgentID = %d",
                       agentId));
        CDBResultSet rows(statement->Handle());
        // The aggregate gives at most one row; the reactions are the maxima over all policies of
        // the agent.
        if (rows.next()) {
            settings.reactionInfo = rows.getLong(1);
            settings.reactionLow = rows.getLong(2);
            settings.reactionMedium = rows.getLong(3);
            settings.reactionHigh = rows.getLong(4);
        }
    }
    {
        std::unique_ptr<CSqlStatement> statement = session.Statement();
        // These are network signatures excepted outright: enabled exceptions of the agent that
        // have no 'source' parameter.
        statement->ExecuteStatement(FormatText(
            "select distinct s.SignatureID from ExceptionExtAgent x inner join ExceptionAltSignature a on "
            "x.ExceptionID = a.ExceptionID inner join Signature s on s.SignatureID = a.SignatureID where "
            "s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID not in (select e.ExceptionID from "
            "ExceptionParameter e where e.ExceptionParameterName = 'source') and x.ExceptionID not in "
            "(select "
            "ExceptionID from Exception where IsEnabled = 0) ",
            agentId));
        CDBResultSet rows(statement->Handle());
        while (rows.next()) settings.exceptedSignatures.insert(rows.getLong(1));
    }
    {
        std::unique_ptr<CSqlStatement> statement = session.Statement();
        // Exceptions that do carry a 'source' parameter are gathered per signature. One signature
        // can collect several source values, from several exceptions or parameters.
        statement->ExecuteStatement(FormatText(
            "select s.SignatureID, p.ExceptionParameterValue from ExceptionExtAgent x inner join "
            "ExceptionAltSignature a on x.ExceptionID = a.ExceptionID inner join ExceptionParameter p on "
            "x.ExceptionID = p.ExceptionID and p.ExceptionParameterName = 'source' inner join Signature s on "
            "s.SignatureID = a.SignatureID where s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID "
            "not "
            "in (select ExceptionID from Exception where IsEnabled = 0) ",
            agentId));
        CDBResultSet rows(statement->Handle());
        while (rows.next()) {
            const int32_t signatureId = rows.getLong(1);
            settings.sourceExceptions[signatureId].push_back(rows.getString(2, 256));
        }
    }
    return settings;
}

CDravenorDatabase::AgentModes CDravenorDatabase::GetAgentModes(int32_t agentId) {
    // The modes come from the agent's record under AccessSharedB; no query is run.
    CAgentHandle agent = GetAgent(agentId, AccessSharedB);
    const CAgentRecord& record = agent.record();
    AgentModes modes;
    modes.IPSOpMode = record.GetLong("IPSOpMode");
    modes.IPSRequestedOpMode = record.GetLong("IPSRequestedOpMode");
    modes.FirewallOpMode = record.GetLong("FirewallOpMode");
    modes.FirewallRequestedOpMode = record.GetLong("FirewallRequestedOpMode");
    modes.NIPSStatus = record.GetBit("NIPSStatus");
    modes.NIPSRequestedStatus = record.GetBit("NIPSRequestedStatus");
    modes.FirewallStatus = record.GetBit("FirewallStatus");
    modes.FirewallRequestedStatus = record.GetBit("FirewallRequestedStatus");
    return modes;
}

// Each signature to send becomes a rule file. Each withdrawn signature becomes an empty in-memory
// file under the same file name.
void CDravenorDatabase::GetRuleFiles(int32_t agentId, int32_t agentPackageTypeId,
                                     KorvaneCommon::CTclFilesResponse& files) {
    const ChangedSignatures changed = GetChangedSignatures(agentId, SignatureTypeOf(agentPackageTypeId));
    for (int32_t signatureId : changed.toSend)
        files.AddFile(std::make_unique<CSignatureRuleFile>(*this, signatureId));
    for (int32_t signatureId : changed.toWithdraw) {
        files.AddFile(
            std::make_unique<KorvaneCommon::CTclMemoryFile>(CSignatureRuleFile::FileName(signatureId), ""));
    }
}

// Writes the eight modes under the fixed keys 61 to 68: the four operating modes as int32, then
// the four statuses as bool.
void CDravenorDatabase::GetAgentModes(int32_t agentId, KorvaneCommon::KorDataMap& dataMap) {
    const AgentModes modes = GetAgentModes(agentId);
    dataMap.setInt32(61, modes.IPSOpMode);
    dataMap.setInt32(62, modes.IPSRequestedOpMode);
    dataMap.setInt32(63, modes.FirewallOpMode);
    dataMap.setInt32(64, modes.FirewallRequestedOpMode);
    dataMap.setBool(65, modes.NIPSStatus);
    dataMap.setBool(66, modes.NIPSRequestedStatus);
    dataMap.setBool(67, modes.FirewallStatus);
    dataMap.setBool(68, modes.FirewallRequestedStatus);
}

}  // namespace KorvaneConsole
