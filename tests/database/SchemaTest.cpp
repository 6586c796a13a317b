// The schema against the server's own SQL: every hand-written statement of the facade,
// the poller and the event writers runs unchanged on the private cluster. Catalog queries
// run through a query cursor (keyset cursor, bound columns), as the facade runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "database/APersistentObject.h"
#include "database/CPersistentObjectSession.h"
#include "database/CSchemaCatalog.h"
#include "tests/database/DatabaseFixture.h"

using namespace KorvaneConsole;

namespace {

// Four ints are always passed, so the format may use only %d conversions, at most four of them.
// Unused arguments are ignored. Output longer than the 4095 characters the buffer can hold is cut
// off. For example, Format("Id>=%d and Id<=%d", -2, -1) gives "Id>=-2 and Id<=-1".
std::string Format(const char* format, int a = 0, int b = 0, int c = 0, int d = 0) {
    char text[4096];
    std::snprintf(text, sizeof(text), format, a, b, c, d);
    return text;
}

class SchemaTest : public KorvaneTest::DatabaseTest {
protected:
    CountedPtr<CPersistentObjectSession> OpenObjects() {
        return CountedPtr<CPersistentObjectSession>(static_cast<CPersistentObjectSession*>(
            m_database->CreateSession(SessionTypePersistentObject, m_dsn, "", "")));
    }
    CSchemaCatalog m_catalog;
};

// Each case pairs a row type with a statement whose select list must fit that row type's bound
// columns. Only execution is checked: result rows are never read, so empty results pass. T is a
// quoted timestamp literal used as the lower bound of every LastModified filter.
TEST_F(SchemaTest, CatalogQueriesOfThePerAgentLists) {
    const std::string T = "'1970-01-01 00:00:00'";
    // The Signature select list is kept once because both halves of the Signature union need it.
    const std::string sigSelect = m_catalog.Get("Signature").selectString();
    struct Case {
        const char* rowType;
        std::string sql;
    } cases[] = {
        {"Policy",
         m_catalog.Get("Policy").selectString() +
             "From Policy,PolicyAgentGroup PAG,AgentGroupMember AGM Where Policy.PolicyId=PAG.PolicyId and "
             "PAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=5 and Policy.IsEnabled=1"},
        {"OSGroup",
         m_catalog.Get("OSGroup").selectString() +
             "From OSGroup,PolicyOSGroup POG Where POG.PolicyId=2 and POG.OSGroupID=OSGroup.OSGroupId"},
        {"Exception",
         m_catalog.Get("Exception").selectString() +
             "From Exception,ExceptionAgent EA Where IsEnabled=1 and Exception.ExceptionId=EA.ExceptionId "
             "and "
             "EA.AgentId=5 Union " +
             m_catalog.Get("Exception").selectString() +
             "From Exception,ExceptionAgentGroup EAG,AgentGroupMember AGM Where IsEnabled=1 and "
             "Exception.ExceptionId=EAG.ExceptionId and EAG.AgentGroupId=AGM.AgentGroupId and AGM.AgentId=5"},
        {"OSGroup",
         m_catalog.Get("OSGroup").selectString() +
             "FROM OSGroup INNER JOIN  ExceptionGlobalOSGroup ON OSGroup.OSGroupID = "
             "ExceptionGlobalOSGroup.GlobalOSGroupID WHERE ExceptionGlobalOSGroup.ExceptionID = 3"},
        {"TrustedApp",
         m_catalog.Get("TrustedApp").selectString() +
             "From TrustedApp,TrustedAppAgent EA, Agent Where IsEnabled=1 and "
             "TrustedApp.TrustedAppId=EA.TrustedAppId "
             "and EA.AgentId=5 and Agent.AgentID = EA.AgentID and Agent.VersionID >= 806 Union " +
             m_catalog.Get("TrustedApp").selectString() +
             "From TrustedApp,TrustedAppAgentGroup EAG,AgentGroupMember AGM, Agent Where IsEnabled=1 and "
             "TrustedApp.TrustedAppId=EAG.TrustedAppId and EAG.AgentGroupId=AGM.AgentGroupId and "
             "AGM.AgentId=5 and "
             "Agent.AgentID = AGM.AgentID and Agent.VersionID >= 806 "},
        {"SignatureSeverityLevel",
         "Select SignatureSeverityLevel.SignatureId,Max(SignatureSeverityLevel.AgentGroupId),"
         "Max(SignatureSeverityLevel.SeverityLevelId) From SignatureSeverityLevel,Signature,AgentGroupMember "
         "Where "
         "AgentGroupMember.AgentId=5 and Signature.SignatureTypeId=1 and "
         "SignatureSeverityLevel.SignatureId=Signature.SignatureId and "
         "SignatureSeverityLevel.AgentGroupId=AgentGroupMember.AgentGroupId and "
         "Signature.DefaultSeverityLevelId<>SignatureSeverityLevel.SeverityLevelId Group By "
         "SignatureSeverityLevel.SignatureId"},
        {"Signature",
         sigSelect +
             "From Signature, SignatureAgent2 SA Where Signature.Verified=1 and "
             "Signature.SignatureId=SA.SignatureId and SA.AgentId=5 and (SA.LastModifiedDate>=" +
             T + " or Signature.LastModifiedOn>=" + T +
             ") and SA.Deleted=0 and Signature.SignatureTypeId=1 Union " + sigSelect +
             "From Signature,SignatureAgentGroup2 SAG,AgentGroupMember AGM Where Signature.Verified=1 and "
             "Signature.SignatureId=SAG.SignatureId and SAG.AgentGroupId=AGM.AgentGroupId and "
             "AGM.AgentId=5 and (SAG.LastModifiedDate>=" +
             T + " or Signature.LastModifiedOn>=" + T +
             ") and SAG.Deleted=0 and Signature.SignatureTypeId=1 "},
        {"SignatureAgent2",
         m_catalog.Get("SignatureAgent2").selectString() +
             "From SignatureAgent2 Left Outer Join Signature S On SignatureAgent2.SignatureId=S.SignatureId "
             "Where "
             "SignatureAgent2.AgentId=5 and ((SignatureAgent2.LastModifiedDate>=" +
             T + " and SignatureAgent2.Deleted=1) or (SignatureAgent2.Deleted=0 and S.LastModifiedOn>=" + T +
             " and (S.Verified=0 or S.SignatureTypeId<>1)))"},
        {"SignatureAgentGroup2",
         m_catalog.Get("SignatureAgentGroup2").selectString() +
             "From AgentGroupMember AGM,SignatureAgentGroup2 Left Outer Join Signature S On "
             "SignatureAgentGroup2.SignatureId=S.SignatureId Where AGM.AgentId=5 and "
             "AGM.AgentGroupId=SignatureAgentGroup2.AgentGroupId and "
             "((SignatureAgentGroup2.LastModifiedDate>=" +
             T +
             " and SignatureAgentGroup2.Deleted=1) or (SignatureAgentGroup2.Deleted=0 and "
             "S.LastModifiedOn>=" +
             T + " and (S.Verified=0 or S.SignatureTypeId<>1)))"},
        {"FirewallRule",
         m_catalog.Get("FirewallRule").selectString() +
             "From FirewallRule,FirewallRuleExtAgent EA, Agent Where IsEnabled=1 and "
             "FirewallRule.FirewallRuleId=EA.FirewallRuleId and EA.AgentId=5 and Agent.AgentID = EA.AgentID "
             "and "
             "Agent.VersionID >= 806  ORDER BY Reaction desc, Process desc, (case IPProtocol when 1024 then "
             "1 else 0 "
             "end),  dbo.GetServiceRank(LocalServiceType), dbo.GetServiceRank(RemoteServiceType),  "
             "dbo.GetAddressRank(RemoteAddrType), Direction desc, IsLogEnabled desc"},
        {"NotifyServer",
         m_catalog.Get("NotifyServer").selectString() + "From NotifyServer Where IsRead=0 Order By Id"},
    };
    // One session serves all cases.
    auto session = OpenObjects();
    for (const auto& c : cases) {
        // A new cursor is made for each case because each binds the columns of a different row
        // type.
        CQueryCursor cursor(*session, m_catalog.Get(c.rowType));
        try {
            // Only an exception counts as a failure, and the return value of Query is ignored.
            // Failures are recorded rather than asserted, so every case still runs and each
            // message is reported.
            cursor.Query(c.sql);
        } catch (const CDatabaseException& e) {
            ADD_FAILURE() << e.message();
        }
    }
}

TEST_F(SchemaTest, PlainStatementsOfTheFacadeAndThePoller) {
    const int agent = 730001;
    // The Agent row is removed first in case an earlier run stopped before the final DELETE in the
    // list.
    Exec(Format("DELETE FROM Agent WHERE AgentId=%d", agent));
    // This row gives the AgentApplication batch and the Agent UPDATE a real AgentId to act on.
    Exec(Format("INSERT INTO Agent (AgentId, AgentName) VALUES (%d, 'schema')", agent));
    // Each string runs unchanged as one statement or batch. The AgentApplication entry joins three
    // statements with semicolons, and 'it''s.exe' checks quote doubling in a batch.
    const std::string statements[] = {
        "SELECT MAX(AgentId) FROM Agent",
        Format("Delete From AgentApplication Where AgentId=%d;", agent) +
            Format("Insert Into AgentApplication (AgentID,IsActive,Application) VALUES (%d,%d,'", agent, 1) +
            "it''s.exe');" + Format("UPDATE Agent SET _versionNo = _versionNo where AgentId=%d;", agent),
        "select FileName from AgentVersion where versionid not in (select versionID from Version) ",
        "delete from AgentVersion where versionid not in (select versionID from Version) ",
        Format("SELECT s.SignatureID FROM Signature s INNER JOIN SignatureExtAgent sat ON s.SignatureID = "
               "sat.SignatureID AND sat.AgentID = %d WHERE s.IsNetworkSignature = 0 AND s.AccessLevel>0 and "
               "s.IsLogEnabled=0",
               agent),
        Format("select s.SignatureID, case when max(l.SeverityLevelID) is null then "
               "max(s.DefaultSeverityLevelID) "
               "else max(l.SeverityLevelID) end as EffectiveSeverityLevel from Signature s left outer join "
               "SignatureSeverityLevel l on l.SignatureID = s.SignatureID and l.AgentGroupID in (select "
               "AgentGroupID "
               "from AgentGroupMember m where m.AgentID = %d) where s.isNetworkSignature = 1 and "
               "s.AccessLevel > 0 "
               "and s.SignatureID in (select SignatureID from SignatureExtAgent x where x.AgentID = %d) "
               "group by "
               "s.SignatureID ",
               agent, agent),
        Format("select\tmax(p.ReactionInfo) as ReactionInfo, max(p.ReactionLow) as "
               "ReactionLow,\tmax(p.ReactionMedium) "
               "as ReactionMedium, max(p.ReactionHigh) as ReactionHigh from PolicyExtAgent x inner join "
               "Policy p on "
               "x.policyID = p.policyID where AgentID = %d",
               agent),
        Format("select distinct s.SignatureID from ExceptionExtAgent x inner join ExceptionAltSignature a on "
               "x.ExceptionID = a.ExceptionID inner join Signature s on s.SignatureID = a.SignatureID where "
               "s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID not in (select e.ExceptionID from "
               "ExceptionParameter e where e.ExceptionParameterName = 'source') and x.ExceptionID not in "
               "(select "
               "ExceptionID from Exception where IsEnabled = 0) ",
               agent),
        Format(
            "select s.SignatureID, p.ExceptionParameterValue from ExceptionExtAgent x inner join "
            "ExceptionAltSignature a on x.ExceptionID = a.ExceptionID inner join ExceptionParameter p on "
            "x.ExceptionID = p.ExceptionID and p.ExceptionParameterName = 'source' inner join Signature s on "
            "s.SignatureID = a.SignatureID where s.isNetworkSignature=1 and AgentID = %d and x.ExceptionID "
            "not in "
            "(select ExceptionID from Exception where IsEnabled = 0) ",
            agent),
        Format("Delete From NotifyServer Where Id>=%d and Id<=%d and ((NotifyServerTypeId in (", -2, -1) +
            "8,9,10,11,12,13,15,17,14,24,25,6,18)) or NotifyServerTypeId<=0 or NotifyServerTypeId>26)",
        Format("Update NotifyServer Set IsRead=1 Where Id>=%d and Id<=%d and (NotifyServerTypeId not in (",
               -2, -1) +
            "8,9,10,11,12,13,15,17,14,24,25,6,18))",
        "SELECT Path FROM InstantUpdateParameters",
        "SELECT CheckForUpgradeIndicator,DayOfTheWeek,UpgradeTime FROM InstantUpdateParameters",
        Format("DELETE FROM Agent WHERE AgentId=%d", agent),
    };
    // Each statement gets its own session and is committed on success. A failing statement
    // therefore cannot leave later ones inside its transaction.
    for (const std::string& sql : statements) {
        auto session = Open(SessionTypePersistentObject);
        // CSqlStatement runs raw SQL on the session's connection, without the persistent-object
        // layer.
        CSqlStatement statement(session->Connection());
        try {
            statement.ExecuteStatement(sql);
            session->Commit();
        } catch (const CDatabaseException& e) {
            ADD_FAILURE() << e.message();
        }
    }
}

TEST_F(SchemaTest, ParameterisedNotificationStatements) {
    const int agent = 730002;
    // One uncommitted transaction: a server starting meanwhile resets the flags of every
    // committed notification row, which would keep this one from being deleted.
    auto session = Open(SessionTypeManualCommit);
    const auto run = [&](const std::string& sql) {
        CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
    };
    run(Format("DELETE FROM NotifyServer WHERE AgentId=%d", agent));
    run(Format("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (%d, 2, 1)", agent));
    FieldType id;
    // The parameter type pairs the C type of the bound value with the SQL type of the column.
    id.targetType = SQL_C_SLONG;
    id.dataType = SQL_INTEGER;
    CLongFieldValue value(agent);
    const char* statements[] = {"UPDATE NotifyServer SET isInformed=1 Where AgentId=? and isRead=1",
                                "DELETE FROM NotifyServer WHERE AgentId=? and isRead=1 and isInformed=1"};
    // A fresh statement is made for each text, with AgentId bound to its first '?' marker. The
    // UPDATE must set isInformed before the DELETE can match the row.
    for (const char* sql : statements) {
        CSqlStatement statement(session->Connection());
        statement.BindParameter(1, id, value);
        EXPECT_TRUE(statement.ExecuteStatement(sql)) << sql;
    }
    CSqlStatement count(session->Connection());
    count.ExecuteStatement(Format("SELECT count(*) FROM NotifyServer WHERE AgentId=%d", agent));
    // The result set reads the count statement's rows through its handle. Column 1 is the first
    // column.
    CDBResultSet rows(count.Handle());
    ASSERT_TRUE(rows.next());
    // A count of 0 shows that the bound UPDATE and DELETE both ran in order within the
    // transaction.
    EXPECT_EQ(rows.getLong(1), 0);
    // WHERE false matches no rows, so this only proves the statement parses.
    run("UPDATE NotifyServer SET isRead=0, isInformed=0 WHERE false");  // the start-up reset parses
    // Rolling back discards the inserted row along with everything else done here.
    session->RoolBack();
}

TEST_F(SchemaTest, SecurityAndFirewallEventBatches) {
    Exec("DELETE FROM Signature WHERE SignatureId=730003");
    // The security event refers to SignatureID 730003, so that signature is inserted first.
    Exec("INSERT INTO Signature (SignatureId, SignatureTypeId) VALUES (730003, 1)");
    // The marker includes the process id, so parallel test processes each find only their own
    // event parameter.
    const std::string marker = "schema-" + std::to_string(getpid());
    // Scope_Identity() in the second insert takes the EventId generated by the event insert. In
    // the third, it takes the new parameter row's id, which is used to copy that row's EventId.
    // The two parameter rows thus share one event.
    const std::string batch =
        "Insert Into SecurityEvent "
        "(AgentID,SignatureID,SeverityLevelID,ReactionTypeID,OperatingMode,OSUserName,"
        "ProcessName,ProcessPath,IncidentTime,RuleClassName,RuleDirective,RemoteIPAddr) Values "
        "(730004,730003,2,1,1,'d''x','app.exe','C:\\Program Files\\App\\','2005-03-07 "
        "14:05:09','Files','a,b,c', "
        "NULL);"
        "Insert Into SecurityEventParameter "
        "(EventId,EventParameterName,EventParameterValue,ExceptionEnabled) Values "
        "(Scope_Identity(),'source','" +
        marker +
        "',1);"
        "Insert Into SecurityEventParameter "
        "(EventId,EventParameterName,EventParameterValue,ExceptionEnabled) Select "
        "EventId,'file','c:\\x',0 From SecurityEventParameter Where EventParameterId=Scope_Identity();";
    const std::string firewall =
        "INSERT INTO FirewallEvent ( AgentID, FirewallRuleID, OperatingMode, Reaction, IPProtocol, "
        "NonIPProtocol, "
        "Direction, LocalIPAddr, RemoteIPAddr, LocalService, RemoteService, ProcessName, ProcessPath, "
        "IncidentTime ) "
        "VALUES ( 730004, 7, 1, 2, 6, 0, 1, '10.0.0.1', '10.0.0.2', NULL, 443,'app.exe',NULL,'2005-03-07 "
        "14:05:09')";
    // Each batch runs in its own session and is committed on success. Failures are recorded, and
    // the checks below still run.
    for (const std::string& sql : {batch, firewall}) {
        auto session = Open(SessionTypePersistentObject);
        // The session is cast to reach CreateSqlStatement, which supplies a forward-only statement
        // owned by the unique_ptr.
        std::unique_ptr<CSqlStatement> statement(
            static_cast<CPersistentObjectSession*>(session.get())->CreateSqlStatement(CursorForwardOnly));
        try {
            statement->ExecuteStatement(sql);
            session->Commit();
        } catch (const CDatabaseException& e) {
            ADD_FAILURE() << e.message();
        }
    }
    // The subquery finds this process's event through its marker parameter.
    const std::string event =
        "(SELECT EventId FROM SecurityEventParameter WHERE EventParameterValue='" + marker + "')";
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SecurityEventParameter WHERE EventId=" + event), 2);
    // The doubled quote in 'd''x' is stored as a single quote.
    EXPECT_EQ(QueryText("SELECT OSUserName FROM SecurityEvent WHERE EventId=" + event), "d'x");
    // Parameter rows are removed before their events, then the firewall event and the signature.
    // All of them are found through AgentID 730004 or SignatureId 730003.
    Exec(
        "DELETE FROM SecurityEventParameter WHERE EventId IN (SELECT EventId FROM SecurityEvent WHERE "
        "AgentID=730004)");
    Exec("DELETE FROM SecurityEvent WHERE AgentID=730004");
    Exec("DELETE FROM FirewallEvent WHERE AgentID=730004");
    Exec("DELETE FROM Signature WHERE SignatureId=730003");
}

}  // namespace
