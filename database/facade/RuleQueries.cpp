/*
 * Answers the per-agent rule and policy questions by building SQL from a row type's select text
 * plus a FROM/WHERE tail formatted with the ids, then copying each row's columns into plain
 * records. Each public query opens its own session, and the session closes on return. The
 * anonymous helpers run statements on that session and read rows through cursors or related-row
 * lookups. Policies and Exceptions work in two stages: first they find the rows linked to the
 * agent directly or through its groups, then they run one more query per row for its groups,
 * signatures, processes, users or parameters. ChangedSignatures collects what to send before what
 * to withdraw, because the withdraw list is filtered against the send list.
 */
#include "database/facade/RuleQueries.h"

#include "common/DiagnosticRecord.h"
#include "database/FieldValues.h"
#include "database/FormatText.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityWarning;

namespace {

// One column of the rows related to parent through the child row type, in cursor order.
template <typename Value, typename Read>
std::vector<Value> RelatedValues(const APersistentObject& parent, const RowType& childType,
                                 CPersistentObjectSession& objects, Read read) {
    std::vector<Value> values;
    auto rows = parent.Related(childType, objects);
    // HasRow is tested before the first Row, so a parent with no related rows gives an empty
    // vector; after that, Next both advances and reports whether a row is current.
    for (bool more = rows->HasRow(); more; more = rows->Next()) values.push_back(read(rows->Row()));
    return values;
}

// Reads one text column of the related rows; the column name pointer is captured by value into the
// reader and must stay valid for the call.
std::vector<std::string> RelatedTexts(const APersistentObject& parent, const RowType& childType,
                                      const char* column, CPersistentObjectSession& objects) {
    return RelatedValues<std::string>(parent, childType, objects,
                                      [column](const auto& row) { return row.GetString(column); });
}

// Inserts "Max(" before and ")" after the first occurrence of the column text.
void WrapInMax(std::string& select, const std::string& column) {
    const size_t at = select.find(column);
    if (at == std::string::npos) return;
    // The closing parenthesis goes in first, at the end of the match, so the start offset is still
    // right for Max(. For example, column A.Y found at 11 gets ) at 14, then Max( at 11, giving
    // Max(A.Y). A column not found in the text leaves it unchanged.
    select.insert(at + column.size(), ")");
    select.insert(at, "Max(");
}

// A linear search keeps the first-seen order; each call costs the list length, so filling a list
// of n ids takes up to n squared comparisons.
void AddUnique(std::vector<int32_t>& list, int32_t value) {
    for (int32_t present : list) {
        if (present == value) return;
    }
    list.push_back(value);
}

// Adds the SignatureId of every row of a row type's query to the list, no repeats, in query order.
void AddSignatureIds(const CFacadeSession& session, const RowType& type, const std::string& sql,
                     std::vector<int32_t>& list) {
    // The statement is typed by the row type so that rows can be read by column name; it closes
    // when the helper returns.
    CBoundStatement rows(session, type);
    rows.Run(sql);
    while (rows.Next()) AddUnique(list, rows.Row().GetLong("SignatureId"));
}

// The rows of one type linked to the agent itself or to one of its groups: the type's
// select text followed by each FROM/WHERE tail (formatted with the AgentId). The objects
// belong to the session.
std::vector<APersistentObject*> SelectOfAgentAndGroups(const CFacadeSession& session, const RowType& type,
                                                       const char* agentTail, const char* groupTail,
                                                       int32_t agentId) {
    const std::string& select = type.selectString();
    CBoundStatement rows(session, type);
    // agentTail ends in Union, so the two selects form one UNION statement. UNION drops duplicate
    // rows, so a row linked both to the agent and to one of its groups comes back once. The
    // returned pointers come from Current, and callers use them while their session is still open.
    rows.Run(select + FormatText(agentTail, agentId) + select + FormatText(groupTail, agentId));
    std::vector<APersistentObject*> objects;
    while (rows.Next()) objects.push_back(rows.Current());
    return objects;
}

// Builds a warning record named after the database method, carrying the exception id, the agent id
// and the note that the exception is skipped.
void LogIgnoredException(const char* reason, int32_t exceptionId, int32_t agentId) {
    DiagnosticRecord record(SeverityWarning, reason, "CDravenorDatabase::GetRuleException");
    record.AddDetail("ExceptionId", std::to_string(exceptionId));
    record.AddDetail("AgentId", std::to_string(agentId));
    record.AddDetail("Resolution", "Exception will be ignored");
}

}  // namespace

std::vector<CPolicyRecord> CRuleQueries::Policies(int32_t agentId) {
    // The needed policy columns are copied out so the policy statement can close before the
    // per-policy group queries run on the same session.
    struct Kept {
        int32_t policyId;
        bool includeAllOSGroups;
        PolicyReactions reactions;
    };
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const RowType& policyType = m_context.Row("Policy");
    std::vector<Kept> policies;
    {
        CBoundStatement rows(session, policyType);
        // Policies reach the agent only through agent groups, and only enabled ones are read.
        rows.Run(policyType.selectString() +
                 FormatText("From Policy,PolicyAgentGroup PAG,AgentGroupMember AGM "
                            "Where Policy.PolicyId=PAG.PolicyId and "
                            "PAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=%d and "
                            "Policy.IsEnabled=1",
                            agentId));
        while (rows.Next()) {
            const APersistentObject& row = rows.Row();
            policies.push_back({row.GetLong("PolicyId"), row.GetBit("IncludeAllOSGroups"),
                                PolicyReactions{row.GetLong("ReactionInfo"), row.GetLong("ReactionLow"),
                                                row.GetLong("ReactionMedium"), row.GetLong("ReactionHigh")}});
        }
    }

    CPolicyMerge merge;
    const RowType& groupType = m_context.Row("OSGroup");
    for (const Kept& policy : policies) {
        // A policy covering all OS groups becomes one entry and needs no group query.
        if (policy.includeAllOSGroups) {
            merge.Add(CPolicyMerge::AllGroupsEntry(policy.policyId, policy.reactions));
            continue;
        }
        CBoundStatement rows(session, groupType);
        rows.Run(
            groupType.selectString() +
            FormatText(
                "From OSGroup,PolicyOSGroup POG Where POG.PolicyId=%d and POG.OSGroupID=OSGroup.OSGroupId",
                policy.policyId));
        while (rows.Next()) {
            const APersistentObject& row = rows.Row();
            // Each OS group of the policy becomes a record carrying that policy's four reactions;
            // the merge receives entries in policy order, then in group order.
            merge.Add(CPolicyRecord(row.GetString("OSGroupName"), row.GetLong("OSGroupId"),
                                    row.GetString("OSGroupSid"), policy.reactions));
        }
    }
    return merge.Result();
}

std::vector<CExceptionRecord> CRuleQueries::Exceptions(int32_t agentId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    CPersistentObjectSession& objects = session.objects();
    // Enabled exceptions linked to the agent directly or through any of its groups. The session
    // stays open for the whole method, so these pointers remain usable.
    const std::vector<APersistentObject*> exceptions = SelectOfAgentAndGroups(
        session, m_context.Row("Exception"),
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

        // The three parts are checked in order, and a failing one ends the iteration with
        // continue. A dropped exception is therefore never half-added, and its later parts are not
        // queried.
        if (exception->GetBit("IncludeAllSignatures")) {
            // IncludeAllSignatures is sent as the one-element list {0} instead of the signature
            // ids.
            record.signatures.push_back(0);
        } else {
            record.signatures =
                RelatedValues<int32_t>(*exception, m_context.Row("ExceptionSignature"), objects,
                                       [](const auto& row) { return row.GetLong("SignatureId"); });
            if (record.signatures.empty()) {
                LogIgnoredException("Exception references no signatures", exceptionId, agentId);
                continue;
            }
        }

        if (exception->GetBit("IncludeAllProcesses")) {
            // Every process is likewise sent as the single entry *.
            record.processes.push_back("*");
        } else {
            record.processes =
                RelatedTexts(*exception, m_context.Row("ExceptionProcess"), "Process", objects);
            if (record.processes.empty()) {
                LogIgnoredException("Exception references no processes", exceptionId, agentId);
                continue;
            }
        }

        if (exception->GetBit("IncludeAllOSGroups")) {
            record.users.push_back("*");
            record.groups.push_back("*");
        } else {
            // groups collects local group names first, then the SIDs of global groups from the
            // join below, all in one list. For example, local Admins plus one global group give
            // Admins followed by that group's SID.
            record.users = RelatedTexts(*exception, m_context.Row("ExceptionOSUser"), "OSUserName", objects);
            record.groups =
                RelatedTexts(*exception, m_context.Row("ExceptionLocalOSGroup"), "LocalOSGroupName", objects);
            const RowType& groupType = m_context.Row("OSGroup");
            CBoundStatement global(session, groupType);
            global.Run(groupType.selectString() +
                       FormatText("FROM OSGroup INNER JOIN  ExceptionGlobalOSGroup ON OSGroup.OSGroupID = "
                                  "ExceptionGlobalOSGroup.GlobalOSGroupID WHERE "
                                  "ExceptionGlobalOSGroup.ExceptionID = %d",
                                  exceptionId));
            while (global.Next()) record.groups.push_back(global.Row().GetString("OSGroupSid"));
            // The exception is dropped only when users and both kinds of group are all empty; one
            // naming only users, or only groups, is kept.
            if (record.users.empty() && record.groups.empty()) {
                LogIgnoredException("Exception references no users, local or global user groups", exceptionId,
                                    agentId);
                continue;
            }
        }

        // Parameters are optional: an exception with none is still sent, with an empty parameter
        // list.
        auto parameters = exception->Related(m_context.Row("ExceptionParameter"), objects);
        for (bool more = parameters->HasRow(); more; more = parameters->Next()) {
            record.parameters.emplace_back(parameters->Row().GetString("ExceptionParameterName"),
                                           parameters->Row().GetString("ExceptionParameterValue"));
        }
        // Reached only when all three parts passed.
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<CExceptionRecord> CRuleQueries::TrustedApps(int32_t agentId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    // Same two-path shape as Exceptions, with the Agent table joined so the agent's VersionID can
    // be compared on each path.
    const std::vector<APersistentObject*> apps = SelectOfAgentAndGroups(
        session, m_context.Row("TrustedApp"),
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
        std::vector<std::string> processes =
            RelatedTexts(*app, m_context.Row("TrustedAppProcess"), "Process", session.objects());
        // A trusted application without processes is reported with a warning naming the app and
        // the agent, then skipped. The others become records built from their process list alone.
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

std::vector<Facade::SeverityOverride> CRuleQueries::SeverityLevels(int32_t agentId, int32_t signatureTypeId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const RowType& levelType = m_context.Row("SignatureSeverityLevel");
    // The select text is edited in place: the severity level and agent group columns are wrapped
    // in Max. Grouped by SignatureId, each signature then yields one row with the highest override
    // among the agent's groups.
    std::string sql = levelType.selectString();
    WrapInMax(sql, "SignatureSeverityLevel.SeverityLevelId");
    WrapInMax(sql, "SignatureSeverityLevel.AgentGroupId");
    // Overrides equal to the signature's default are filtered out before grouping. For example,
    // default 1 with group levels 2 and 4 gives the signature level 4, while group levels 1 and 2
    // give 2.
    sql += FormatText(
        "From SignatureSeverityLevel,Signature,AgentGroupMember "
        "Where AgentGroupMember.AgentId=%d and Signature.SignatureTypeId=%d and "
        "SignatureSeverityLevel.SignatureId=Signature.SignatureId and "
        "SignatureSeverityLevel.AgentGroupId=AgentGroupMember.AgentGroupId and "
        "Signature.DefaultSeverityLevelId<>SignatureSeverityLevel.SeverityLevelId "
        "Group By SignatureSeverityLevel.SignatureId",
        agentId, signatureTypeId);

    std::vector<Facade::SeverityOverride> overrides;
    CBoundStatement rows(session, levelType);
    rows.Run(sql);
    while (rows.Next())
        overrides.push_back({rows.Row().GetLong("SignatureId"), rows.Row().GetLong("SeverityLevelId")});
    return overrides;
}

std::vector<int32_t> CRuleQueries::LogDisabledSignatures(int32_t agentId) {
    // An autocommit session with an untyped statement: the single column is read by position,
    // starting at 1.
    CFacadeSession session = m_context.OpenSession(SessionTypeAutoCommit);
    CBoundStatement statement(session);
    // Returns only non-network signatures assigned through SignatureExtAgent with AccessLevel
    // above 0 and logging off, in the order the database gives.
    statement.Run(FormatText(
        "SELECT s.SignatureID FROM Signature s INNER JOIN SignatureExtAgent sat ON s.SignatureID = "
        "sat.SignatureID AND sat.AgentID = %d WHERE s.IsNetworkSignature = 0 AND s.AccessLevel>0 and "
        "s.IsLogEnabled=0",
        agentId));
    std::vector<int32_t> signatures;
    while (statement.Next()) signatures.push_back(statement.Long(1));
    return signatures;
}

Facade::ChangedSignatures CRuleQueries::ChangedSignatures(int32_t agentId, int32_t signatureTypeId,
                                                          int32_t lastRulesUid, time_t configModifiedOn) {
    // With lastRulesUid 0 the cutoff is time 0 instead of configModifiedOn, so the modified-since
    // tests accept every assigned row.
    const std::string t = CTimeFieldValue(lastRulesUid != 0 ? configModifiedOn : 0).ToString();
    // time points into t, which lives until return, so it stays valid across all the FormatText
    // calls below.
    const char* time = t.c_str();

    Facade::ChangedSignatures result;
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const std::string& select = m_context.Row("Signature").selectString();
    // Signatures to send must be verified, of the requested type, and assigned to the agent or one
    // of its groups without being deleted. Either the assignment or the signature must have
    // changed at or after the cutoff. UNION and AddUnique both drop repeats.
    AddSignatureIds(
        session, m_context.Row("Signature"),
        select +
            FormatText(
                "From Signature, SignatureAgent2 SA "
                "Where Signature.Verified=1 and Signature.SignatureId=SA.SignatureId and SA.AgentId=%d and "
                "(SA.LastModifiedDate>=%s or Signature.LastModifiedOn>=%s) and SA.Deleted=0 and "
                "Signature.SignatureTypeId=%d ",
                agentId, time, time, signatureTypeId) +
            "Union " + select +
            FormatText(
                "From Signature,SignatureAgentGroup2 SAG,AgentGroupMember AGM "
                "Where Signature.Verified=1 and Signature.SignatureId=SAG.SignatureId and "
                "SAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=%d and (SAG.LastModifiedDate>=%s or "
                "Signature.LastModifiedOn>=%s) and SAG.Deleted=0 and Signature.SignatureTypeId=%d ",
                agentId, time, time, signatureTypeId),
        result.toSend);
    // A first rule set has nothing to withdraw, so the withdraw queries are not run.
    if (lastRulesUid == 0) return result;

    std::vector<int32_t> withdrawn;
    const RowType& agentSignatures = m_context.Row("SignatureAgent2");
    // Agent assignments marked deleted since the cutoff, or still assigned but whose signature
    // changed since then and is now unverified or of another type.
    AddSignatureIds(
        session, agentSignatures,
        agentSignatures.selectString() +
            FormatText(
                "From SignatureAgent2 Left Outer Join Signature S On "
                "SignatureAgent2.SignatureId=S.SignatureId "
                "Where SignatureAgent2.AgentId=%d and ((SignatureAgent2.LastModifiedDate>=%s and "
                "SignatureAgent2.Deleted=1) or (SignatureAgent2.Deleted=0 and S.LastModifiedOn>=%s and "
                "(S.Verified=0 or S.SignatureTypeId<>%d)))",
                agentId, time, time, signatureTypeId),
        withdrawn);
    const RowType& groupSignatures = m_context.Row("SignatureAgentGroup2");
    // The same two conditions, applied through the agent's groups; ids go into the same withdrawn
    // list with repeats removed.
    AddSignatureIds(
        session, groupSignatures,
        groupSignatures.selectString() +
            FormatText("From AgentGroupMember AGM,SignatureAgentGroup2 Left Outer Join Signature S On "
                       "SignatureAgentGroup2.SignatureId=S.SignatureId "
                       "Where AGM.AgentId=%d and AGM.AgentGroupId=SignatureAgentGroup2.AgentGroupId and "
                       "((SignatureAgentGroup2.LastModifiedDate>=%s and SignatureAgentGroup2.Deleted=1) or "
                       "(SignatureAgentGroup2.Deleted=0 and S.LastModifiedOn>=%s and (S.Verified=0 or "
                       "S.SignatureTypeId<>%d)))",
                       agentId, time, time, signatureTypeId),
        withdrawn);
    // A signature withdrawn on one path (say, from the agent) but still assigned on
    // another (its group) stays with the agent: sending wins.
    for (int32_t signatureId : withdrawn) {
        // A linear check against toSend; for example, toSend {7, 9} and withdrawn {9, 11} give
        // toWithdraw {11}.
        bool sent = false;
        for (int32_t toSend : result.toSend) sent = sent || toSend == signatureId;
        if (!sent) result.toWithdraw.push_back(signatureId);
    }
    return result;
}

std::vector<Facade::RuleText> CRuleQueries::RuleTexts(int32_t signatureId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const RowType& rulesType = m_context.Row("Rules");
    // The key builds the WHERE clause that limits the rows to this SignatureId.
    CPersistentKey key(rulesType);
    key.AddLong("SignatureId", signatureId);
    // In RuleId order: the rule file is the concatenation of the texts.
    CBoundStatement rows(session, rulesType);
    rows.Run(rulesType.selectString() + "From Rules" + key.WhereClause() + " Order By RuleId");
    std::vector<Facade::RuleText> texts;
    while (rows.Next()) texts.push_back({rows.Row().GetLong("RuleId"), rows.Row().GetString("RuleText")});
    return texts;
}

std::vector<Facade::FirewallRuleRow> CRuleQueries::FirewallRules(int32_t agentId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const RowType& ruleType = m_context.Row("FirewallRule");
    CBoundStatement rows(session, ruleType);
    // Only rules assigned to the agent itself are read, not those of its groups. The ORDER BY
    // ranks them by reaction, process, protocol, service and address ranks computed by database
    // functions, direction and logging, and the vector keeps that order.
    rows.Run(
        ruleType.selectString() +
        FormatText(
            "From FirewallRule,FirewallRuleExtAgent EA, Agent Where IsEnabled=1 and "
            "FirewallRule.FirewallRuleId=EA.FirewallRuleId and EA.AgentId=%d and Agent.AgentID = EA.AgentID "
            "and "
            "Agent.VersionID >= 806 "
            " ORDER BY Reaction desc, Process desc, (case IPProtocol when 1024 then 1 else 0 end),  "
            "dbo.GetServiceRank(LocalServiceType), dbo.GetServiceRank(RemoteServiceType),  "
            "dbo.GetAddressRank(RemoteAddrType), Direction desc, IsLogEnabled desc",
            agentId));
    std::vector<Facade::FirewallRuleRow> rules;
    while (rows.Next()) {
        const APersistentObject& row = rows.Row();
        Facade::FirewallRuleRow rule;
        rule.FirewallRuleID = row.GetLong("FirewallRuleID");
        rule.RuleName = row.GetString("RuleName");
        // The date column is read through its time field value so that a null date can be told
        // apart. Null becomes 0; any other value is converted to epoch seconds.
        const auto& definition = static_cast<const CTimeFieldValue&>(row.Value("DefinitionDate"));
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

Facade::NetworkSignatureSettings CRuleQueries::NetworkSignatureSettings(int32_t agentId) {
    Facade::NetworkSignatureSettings settings;
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    {
        // Four independent statements, each in its own block so that it closes before the next
        // runs on the same session.
        CBoundStatement rows(session);
        // For each network signature assigned to the agent with AccessLevel above 0, takes the
        // highest override level among the agent's groups, or the default when no group overrides
        // it. For example, overrides 2 and 3 give 3, and none gives the default. Columns are read
        // by position: id, then level.
        rows.Run(FormatText(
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
        while (rows.Next()) settings.effectiveSeverities.emplace_back(rows.Long(1), rows.Long(2));
    }
    {
        CBoundStatement rows(session);
        // The highest value of each reaction over every policy linked to the agent through
        // PolicyExtAgent.
        rows.Run(
            FormatText("select\tmax(p.ReactionInfo) as ReactionInfo, max(p.ReactionLow) as ReactionLow,\t"
                       "max(p.ReactionMedium) as ReactionMedium, max(p.ReactionHigh) as ReactionHigh from "
                       "PolicyExtAgent "
                       "x inner join Policy p on x.policyID = p.policyID where AgentID = %d",
                       agentId));
        // If no row comes back, the reaction fields keep the values they were constructed with.
        if (rows.Next()) {
            settings.reactionInfo = rows.Long(1);
            settings.reactionLow = rows.Long(2);
            settings.reactionMedium = rows.Long(3);
            settings.reactionHigh = rows.Long(4);
        }
    }
    {
        CBoundStatement rows(session);
        // Network signatures of the agent's enabled exceptions that have no source parameter;
        // DISTINCT and the set both keep one entry per signature.
        rows.Run(FormatText(
            "select distinct s.SignatureID from ExceptionExtAgent x inner join ExceptionAltSignature a on "
            "x.ExceptionID = a.ExceptionID inner join Signature s on s.SignatureID = a.SignatureID where "
            "s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID not in (select e.ExceptionID from "
            "ExceptionParameter e where e.ExceptionParameterName = 'source') and x.ExceptionID not in "
            "(select "
            "ExceptionID from Exception where IsEnabled = 0) ",
            agentId));
        while (rows.Next()) settings.exceptedSignatures.insert(rows.Long(1));
    }
    {
        CBoundStatement rows(session);
        // Exceptions that do have a source parameter are read separately, one row per signature
        // and source value.
        rows.Run(FormatText(
            "select s.SignatureID, p.ExceptionParameterValue from ExceptionExtAgent x inner join "
            "ExceptionAltSignature a on x.ExceptionID = a.ExceptionID inner join ExceptionParameter p on "
            "x.ExceptionID = p.ExceptionID and p.ExceptionParameterName = 'source' inner join Signature s on "
            "s.SignatureID = a.SignatureID where s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID "
            "not "
            "in (select ExceptionID from Exception where IsEnabled = 0) ",
            agentId));
        while (rows.Next()) {
            const int32_t signatureId = rows.Long(1);
            // Values are appended under their signature id in row order, so a signature with two
            // source exceptions gets two entries.
            settings.sourceExceptions[signatureId].push_back(rows.Text(2, 256));
        }
    }
    return settings;
}

}  // namespace KorvaneConsole
