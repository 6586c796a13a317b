// Persistent objects on the private cluster: INSERT and UPDATE texts, transactions of
// the persistent-object session, query cursors and relationships.
#include <gtest/gtest.h>

#include <set>

#include "database/APersistentObject.h"
#include "database/CPersistentObjectSession.h"
#include "database/CSchemaCatalog.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/database/FaultyOdbc.h"

using namespace KorvaneConsole;

namespace {

class PersistenceTest : public KorvaneTest::DatabaseTest {
protected:
    // Tests run in parallel processes: each one owns its own AgentId range, cleared before
    // and after it.
    void OwnAgents(int32_t first, int32_t last) {
        // The range is remembered so that TearDown deletes the same AgentIds again, whether the
        // test passed or stopped early.
        m_ranges.emplace_back(first, last);
        // Rows left behind by an earlier run in this range are removed before the test inserts its
        // own.
        ClearAgents(first, last);
    }
    void ClearAgents(int32_t first, int32_t last) {
        // BETWEEN includes both ends, so a range of 710000 to 710009 covers ten AgentIds.
        Exec("DELETE FROM Agent WHERE AgentId BETWEEN " + std::to_string(first) + " AND " +
             std::to_string(last));
    }
    void TearDown() override {
        // The cleanup is skipped when the fixture holds no database handle, so a test whose setup
        // failed does not also fail here.
        if (m_database)
            for (const auto& [first, last] : m_ranges) ClearAgents(first, last);
        DatabaseTest::TearDown();
    }

    // CreateSession returns the base session type, and the cast relies on
    // SessionTypePersistentObject having been requested. The user and password are left empty. The
    // session ends when its last CountedPtr goes away, and DestroyedSessionRollsBackItsInserts
    // depends on that.
    CountedPtr<CPersistentObjectSession> OpenObjects() {
        return CountedPtr<CPersistentObjectSession>(static_cast<CPersistentObjectSession*>(
            m_database->CreateSession(SessionTypePersistentObject, m_dsn, "", "")));
    }

    // A new Agent row object with a few columns set, not yet inserted.
    APersistentObject* NewAgent(CPersistentObjectSession& session, int32_t id, const std::string& name) {
        // The object is built on the catalog's Agent row type and marked new before any column is
        // set. AgentName and ComputerName both receive the given name.
        auto* agent = new CPersistentObject(&session, m_catalog.Get("Agent"));
        agent->MarkNew();
        agent->SetLong("AgentId", id);
        agent->SetText("AgentName", name);
        agent->SetText("ComputerName", name);
        return agent;
    }

    // The count runs on the fixture's own connection, so it sees only committed rows. An insert
    // still pending in an open session counts as 0, as the Commit/RollBack test shows.
    int32_t AgentRows(int32_t id) {
        return QueryInt("SELECT count(*) FROM Agent WHERE AgentId=" + std::to_string(id));
    }

    // m_catalog supplies the row type of each table by name, and that row type drives the INSERT,
    // UPDATE and SELECT texts.
    CSchemaCatalog m_catalog;
    // Each pair is an inclusive first and last AgentId that TearDown clears.
    std::vector<std::pair<int32_t, int32_t>> m_ranges;
};

// Table T exists only in this in-memory catalog and is never created. Only the generated text is
// checked, so nothing reaches the server. B is added before A, yet both texts list A first. Text
// is single-quoted, and a column set to NULL is written as the bare word NULL.
TEST_F(PersistenceTest, InsertTextListsColumnsByName) {
    ACatalog catalog;
    RowType& row = catalog.AddRowType("T");
    row.AddField("B", SQL_C_CHAR, SQL_VARCHAR, 1);
    row.AddField("A", SQL_C_ULONG, SQL_INTEGER, 2);
    auto session = OpenObjects();
    CPersistentObject object(session.get(), row);
    object.MarkNew();
    object.SetLong("A", 1);
    object.SetText("B", "x");
    EXPECT_EQ(object.InsertText(), "INSERT INTO T ( A,B ) VALUES ( 1,'x' )");
    object.SetNull("A");
    EXPECT_EQ(object.InsertText(), "INSERT INTO T ( A,B ) VALUES ( NULL,'x' )");
}

// Each case inserts one Agent in a fresh session and either commits or rolls back. The rows column
// is the count of rows expected to be stored afterwards.
TEST_F(PersistenceTest, CommitKeepsAndRollbackDropsTheInsert) {
    OwnAgents(710000, 710009);
    struct Case {
        int32_t id;
        bool commit;
        int32_t rows;
    } cases[] = {{710001, true, 1}, {710002, false, 0}};
    for (const auto& c : cases) {
        auto session = OpenObjects();
        APersistentObject* agent = NewAgent(*session, c.id, "pc");
        // Insert(true) only queues the row in the session's transaction. The object becomes
        // pending and the row stays invisible to other connections until Commit.
        ASSERT_TRUE(agent->Insert(true));
        EXPECT_TRUE(session->IsPending(agent));
        EXPECT_EQ(AgentRows(c.id), 0);
        if (c.commit) {
            // After a successful Commit the object counts as persisted and unmodified. After
            // RollBack it is not persisted. In both cases it leaves the session's pending set.
            EXPECT_TRUE(session->Commit());
            EXPECT_TRUE(agent->persisted());
            EXPECT_FALSE(agent->modified());
        } else {
            session->RollBack();
            EXPECT_FALSE(agent->persisted());
        }
        EXPECT_FALSE(session->IsPending(agent));
        EXPECT_EQ(AgentRows(c.id), c.rows);
    }
}

// Both inserts are still pending when the session goes out of scope at the closing brace. Its
// destruction rolls them back, and the session count returning to 0 shows the database no longer
// tracks it.
TEST_F(PersistenceTest, DestroyedSessionRollsBackItsInserts) {
    OwnAgents(710010, 710019);
    {
        auto session = OpenObjects();
        NewAgent(*session, 710010, "a")->Insert(true);
        NewAgent(*session, 710011, "b")->Insert(true);
    }
    EXPECT_EQ(AgentRows(710010) + AgentRows(710011), 0);
    EXPECT_EQ(m_database->SessionCount(), 0);
}

TEST_F(PersistenceTest, InsertFailureIsLoggedAtDebugAndRethrownOrFalse) {
    OwnAgents(710020, 710029);
    {
        auto session = OpenObjects();
        NewAgent(*session, 710020, "first")->Insert(true);
        // The first row is committed in its own session, so each later insert collides with a
        // stored row and not with a pending one.
        session->Commit();
    }
    // With true, a failed Insert throws CDatabaseQueryExecuteException. With false, it returns
    // false. Either way the duplicate never becomes pending.
    for (bool rethrow : {true, false}) {
        auto session = OpenObjects();
        APersistentObject* duplicate = NewAgent(*session, 710020, "second");
        if (rethrow) {
            try {
                duplicate->Insert(true);
                // This line is reached only if Insert did not throw.
                ADD_FAILURE();
            } catch (const CDatabaseQueryExecuteException& e) {
                EXPECT_NE(e.message().find(" state code: 23000"), std::string::npos);
            }
        } else {
            EXPECT_FALSE(duplicate->Insert(false));
        }
        EXPECT_FALSE(session->IsPending(duplicate));
    }
    // There is one debug-level log entry per failed insert, one in each of the two passes.
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityDebug, "APersistentObject::Insert"), 2u);
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=710020"), "first");
}

// UpdateText lists only the columns changed since loading, from the highest slot down, whatever
// order they were set in. So cases one and two give the same text. It's becomes 'it''s'. Setting
// AgentId to its current value still counts as a change and is listed.
TEST_F(PersistenceTest, UpdateListsChangedColumnsFromTheHighestSlotDown) {
    OwnAgents(710030, 710039);
    {
        auto session = OpenObjects();
        NewAgent(*session, 710030, "pc")->Insert(true);
        session->Commit();
    }
    struct Case {
        std::vector<std::string> columns;  // changed in this order
        std::string sets;
    } cases[] = {
        {{"AgentName", "RequestedAgentState"}, "RequestedAgentState=2, AgentName='it''s'"},
        {{"RequestedAgentState", "AgentName"}, "RequestedAgentState=2, AgentName='it''s'"},
        {{"IP"}, "IP=NULL"},
        {{"IsFWNIPSEnabled", "AgentState", "AgentId"}, "IsFWNIPSEnabled=1, AgentState=2, AgentId=710030"},
    };
    for (const auto& c : cases) {
        auto session = OpenObjects();
        // Select with the identity key loads the one matching row, and Current returns it as a
        // persistent object.
        CQueryCursor cursor(*session, m_catalog.Get("Agent"));
        CPersistentKey key(m_catalog.Get("Agent"));
        key.AddLong("AgentId", 710030);
        ASSERT_TRUE(cursor.Select(&key));
        APersistentObject* agent = cursor.Current();
        for (const std::string& column : c.columns) {
            if (column == "AgentName")
                agent->SetText(column, "it's");
            else if (column == "IP")
                agent->SetNull(column);
            else if (column == "IsFWNIPSEnabled")
                agent->SetBit(column, true);
            else if (column == "AgentId")
                agent->SetLong(column, 710030);
            else
                agent->SetLong(column, 2);
        }
        EXPECT_EQ(agent->UpdateText(), "UPDATE Agent SET " + c.sets + " Where AgentId=710030");
        // Save(true) sends the UPDATE inside the transaction and marks the object written.
        // UpdateText then stays empty until Commit, so the same changes are not sent twice.
        agent->Save(true);
        EXPECT_TRUE(agent->written());
        EXPECT_EQ(agent->UpdateText(), "") << "written once per transaction";
        EXPECT_TRUE(session->Commit());
        EXPECT_FALSE(agent->modified());
    }
    // The final row holds the last value each case wrote: AgentName from the first two cases, IP
    // NULL from the third, and AgentState 2 from the fourth.
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=710030"), "it's");
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent WHERE AgentId=710030 AND IP IS NULL AND AgentState=2"), 1);
}

TEST_F(PersistenceTest, NullKeyRefusesTheUpdate) {
    OwnAgents(710040, 710049);
    auto session = OpenObjects();
    NewAgent(*session, 710040, "pc")->Insert(true);
    session->Commit();
    CQueryCursor cursor(*session, m_catalog.Get("Agent"));
    CPersistentKey key(m_catalog.Get("Agent"));
    key.AddLong("AgentId", 710040);
    ASSERT_TRUE(cursor.Select(&key));
    APersistentObject* agent = cursor.Current();
    // With its identity key column set to NULL, the object refuses to save and throws
    // CPersistentObjectException. RollBack then leaves the committed row untouched.
    agent->SetNull("AgentId");
    EXPECT_THROW(agent->Save(true), CPersistentObjectException);
    session->RollBack();
    EXPECT_EQ(AgentRows(710040), 1);
}

TEST_F(PersistenceTest, CommitSendsPendingUpdatesAndRollbackRevertsValues) {
    OwnAgents(710050, 710059);
    {
        auto session = OpenObjects();
        NewAgent(*session, 710050, "before")->Insert(true);
        session->Commit();
    }
    // The loop first rolls back and then commits. So the stored name stays "before" after the
    // first pass and becomes "after" only in the second.
    for (bool commit : {false, true}) {
        auto session = OpenObjects();
        CQueryCursor cursor(*session, m_catalog.Get("Agent"));
        CPersistentKey key(m_catalog.Get("Agent"));
        key.AddLong("AgentId", 710050);
        ASSERT_TRUE(cursor.Select(&key));
        APersistentObject* agent = cursor.Current();
        agent->SetText("AgentName", "middle");
        agent->SetText("AgentName", "after");  // the value before this call becomes the saved one
        // SetText alone makes the object pending, with no Save. Commit then sends its update.
        EXPECT_TRUE(session->IsPending(agent));
        if (commit) {
            EXPECT_TRUE(session->Commit());
            EXPECT_EQ(agent->GetString("AgentName"), "after");
        } else {
            session->RollBack();
            // RollBack restores the value saved by the last SetText, which is "middle" and not the
            // loaded "before". It also clears the modified flag.
            EXPECT_EQ(agent->GetString("AgentName"), "middle");
            EXPECT_FALSE(agent->modified());
        }
    }
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=710050"), "after");
}

TEST_F(PersistenceTest, FailedCommitLeavesTheObjectModified) {
    OwnAgents(710060, 710069);
    KorvaneTest::FaultyOdbc odbc;
    auto session = OpenObjects();
    APersistentObject* agent = NewAgent(*session, 710060, "pc");
    agent->Insert(true);
    // The fault is armed only after Insert, so the insert is queued normally and only the Commit
    // call meets it.
    odbc.failCommitAt = 1;
    EXPECT_THROW(session->Commit(), CDatabaseCommitException);
    // A failed commit leaves the object modified, unpersisted and still pending in the session.
    EXPECT_TRUE(agent->modified());
    EXPECT_FALSE(agent->persisted());
    EXPECT_TRUE(session->IsPending(agent));
}

TEST_F(PersistenceTest, CursorReadsRowsNullsAndDeletesByKey) {
    OwnAgents(710070, 710079);
    Exec("INSERT INTO Agent (AgentId, AgentName, UdpPort) VALUES (710070, 'one', 5), (710071, NULL, NULL)");
    auto session = OpenObjects();
    CQueryCursor cursor(*session, m_catalog.Get("Agent"));
    ASSERT_TRUE(cursor.Query(m_catalog.Get("Agent").selectString() +
                             "From Agent Where AgentId BETWEEN 710070 AND 710071 Order By AgentId"));
    // Each row object is wrapped in a unique_ptr so the test deletes it.
    std::unique_ptr<APersistentObject> first(cursor.Current());
    EXPECT_TRUE(first->persisted());
    EXPECT_EQ(first->GetString("AgentName"), "one");
    EXPECT_EQ(first->GetLong("UdpPort"), 5);
    ASSERT_TRUE(cursor.Next());
    std::unique_ptr<APersistentObject> second(cursor.Current());
    EXPECT_TRUE(second->IsNull("AgentName"));
    // A NULL integer column reads as 0 through GetLong, while IsNull still reports the NULL.
    EXPECT_EQ(second->GetLong("UdpPort"), 0) << "NULL reads as 0";
    EXPECT_FALSE(cursor.Next());

    // IdentityKey builds a key from the object's key columns. Delete runs in the session, so the
    // row disappears only after Commit.
    EXPECT_TRUE(second->IdentityKey().Delete(*session));
    session->Commit();
    EXPECT_EQ(AgentRows(710071), 0);
    CPersistentKey bad(m_catalog.Get("Agent"));
    bad.AddText("AgentId", "not a number");
    // A key whose integer column holds non-numeric text makes Delete return false instead of
    // throwing.
    EXPECT_FALSE(bad.Delete(*session));
}

TEST_F(PersistenceTest, ExceptionProcessesResolveThroughTheRelationship) {
    // Child rows are deleted before their Exception rows, both here and at the end of the test.
    Exec("DELETE FROM ExceptionProcess WHERE ExceptionId IN (7101, 7102)");
    Exec("DELETE FROM Exception WHERE ExceptionId IN (7101, 7102)");
    Exec("INSERT INTO Exception (ExceptionId) VALUES (7101), (7102)");
    Exec(
        "INSERT INTO ExceptionProcess (ExceptionId, Process) VALUES (7101, 'a.exe'), (7101, 'b.exe'), "
        "(7102, 'c.exe')");
    auto session = OpenObjects();
    CQueryCursor exceptions(*session, m_catalog.Get("Exception"));
    CPersistentKey key(m_catalog.Get("Exception"));
    key.AddLong("ExceptionId", 7101);
    ASSERT_TRUE(exceptions.Select(&key));
    APersistentObject* exception = exceptions.Current();
    // Related returns a cursor over the ExceptionProcess rows that share this ExceptionId. The row
    // for 7102 is therefore excluded.
    auto processes = exception->Related(m_catalog.Get("ExceptionProcess"), *session);
    std::set<std::string> names;
    for (; processes->HasRow(); processes->Next()) names.insert(processes->Current()->GetString("Process"));
    EXPECT_EQ(names, (std::set<std::string>{"a.exe", "b.exe"}));
    // Asking for a row type with no relationship to Exception throws CPersistentObjectException.
    EXPECT_THROW(exception->Related(m_catalog.Get("Agent"), *session), CPersistentObjectException);
    // The related cursor is released before the rows it read are deleted.
    processes.reset();
    Exec("DELETE FROM ExceptionProcess WHERE ExceptionId IN (7101, 7102)");
    Exec("DELETE FROM Exception WHERE ExceptionId IN (7101, 7102)");
}

TEST_F(PersistenceTest, CursorWritesAChangedRowBackInPlace) {
    OwnAgents(710090, 710099);
    Exec("INSERT INTO Agent (AgentId, AgentName, UdpPort) VALUES (710090, 'old', 1)");
    {
        auto session = OpenObjects();
        CQueryCursor cursor(*session, m_catalog.Get("Agent"));
        CPersistentKey key(m_catalog.Get("Agent"));
        key.AddLong("AgentId", 710090);
        ASSERT_TRUE(cursor.Select(&key));
        APersistentObject* agent = cursor.Current();
        agent->SetLong("UdpPort", 2);
        // WriteBack sends the change through the cursor's current row. Only UdpPort changes, and
        // AgentName keeps 'old'.
        cursor.WriteBack(*agent);
        EXPECT_TRUE(agent->written());
        session->Commit();
    }
    EXPECT_EQ(QueryInt("SELECT UdpPort FROM Agent WHERE AgentId=710090"), 2);
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=710090"), "old");
}

TEST_F(PersistenceTest, DetachedRecordOutlivesItsSessionAndBorrowsTheNext) {
    OwnAgents(710100, 710109);
    Exec("INSERT INTO Agent (AgentId, AgentName, UdpPort) VALUES (710100, 'kept', 1)");
    std::unique_ptr<APersistentObject> record;
    {
        auto session = OpenObjects();
        CQueryCursor cursor(*session, m_catalog.Get("Agent"));
        CPersistentKey key(m_catalog.Get("Agent"));
        key.AddLong("AgentId", 710100);
        ASSERT_TRUE(cursor.Select(&key));
        record.reset(cursor.Current());
        // The detached record keeps its values after the session closes at the brace. It is then
        // attached to a fresh session in each case.
        record->Detach();
    }
    EXPECT_EQ(record->GetString("AgentName"), "kept");
    struct Case {
        bool commit;
        int32_t port;  // in the record and in the row afterwards
    } cases[] = {{false, 1}, {true, 3}};
    for (const auto& c : cases) {
        auto session = OpenObjects();
        record->Attach(session.get());
        record->SetLong("UdpPort", 3, session.get());
        record->Save(true, session.get());
        // Without Commit, ending the session rolls back. The record's UdpPort reverts to 1 and the
        // stored row keeps 1. When committed, both hold 3. Either way the record has no session
        // afterwards.
        if (c.commit) session->Commit();
        session.reset();
        EXPECT_EQ(record->session(), nullptr);
        EXPECT_EQ(record->GetLong("UdpPort"), c.port);
        EXPECT_EQ(QueryInt("SELECT UdpPort FROM Agent WHERE AgentId=710100"), c.port);
    }
}

TEST_F(PersistenceTest, TimestampColumnsRoundTrip) {
    OwnAgents(710080, 710089);
    // OwnAgents clears only Agent rows, so this table's row for the AgentId is removed separately.
    Exec("DELETE FROM SignatureAgent2 WHERE AgentId=710080");
    struct tm local {};
    local.tm_year = 2005 - 1900;
    // tm_mon counts from zero and tm_year from 1900. A tm_isdst of -1 lets mktime decide whether
    // daylight saving applies.
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const time_t epoch = mktime(&local);
    {
        auto session = OpenObjects();
        auto* row = new CPersistentObject(session.get(), m_catalog.Get("SignatureAgent2"));
        row->MarkNew();
        row->SetLong("AgentId", 710080);
        row->SetLong("SignatureId", 1);
        row->SetTime("LastModifiedDate", epoch);
        // SetTime takes epoch seconds, and InsertText writes them as quoted local date and time
        // text.
        EXPECT_NE(row->InsertText().find("'2005-03-07 14:05:09'"), std::string::npos);
        row->Insert(true);
        session->Commit();
    }
    auto session = OpenObjects();
    CQueryCursor cursor(*session, m_catalog.Get("SignatureAgent2"));
    CPersistentKey key(m_catalog.Get("SignatureAgent2"));
    key.AddLong("AgentId", 710080);
    key.AddLong("SignatureId", 1);
    ASSERT_TRUE(cursor.Select(&key));
    APersistentObject* row = cursor.Current();
    EXPECT_EQ(row->Value("LastModifiedDate").ToString(), "'2005-03-07 14:05:09'");
    // Reading the column back gives the same quoted text, and ToEpoch returns the original epoch,
    // so the round trip loses nothing.
    EXPECT_EQ(static_cast<const CTimeFieldValue&>(row->Value("LastModifiedDate")).ToEpoch(), epoch);
    Exec("DELETE FROM SignatureAgent2 WHERE AgentId=710080");
}

}  // namespace
