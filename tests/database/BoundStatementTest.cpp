// The facade's one way to the driver on the shared cluster: values bound to the markers in
// order, NULL columns, the row protocol of both kinds (the row type's cursor fetches its
// first row when it runs), a statement run twice, and the kinds' refusals.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "database/CSchemaCatalog.h"
#include "database/facade/BoundStatement.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/support/ExpectThrow.h"

using namespace KorvaneConsole;

namespace {

class BoundStatementTest : public KorvaneTest::DatabaseTest {
protected:
    CFacadeSession OpenFacadeSession(int32_t type) {
        return CFacadeSession(m_database->CreateSession(type, m_dsn, "", ""));
    }
    CSchemaCatalog m_catalog;
};

TEST_F(BoundStatementTest, PlainStatementBindsInMarkerOrderAndReadsNullAsZeroOrEmpty) {
    CFacadeSession session = OpenFacadeSession(SessionTypeAutoCommit);
    CBoundStatement statement(session);
    statement.Bind(7).Bind(2);
    EXPECT_TRUE(statement.Run("SELECT ? - ?, NULL::integer, 'text', NULL::text"));
    ASSERT_TRUE(statement.Next());
    EXPECT_EQ(statement.Long(1), 5);
    EXPECT_EQ(statement.Long(2), 0);
    EXPECT_EQ(statement.Text(3, 10), "text");
    EXPECT_EQ(statement.Text(4, 10), "");
    EXPECT_FALSE(statement.Next());
    // Again with the same values: the first cursor was closed.
    statement.Run("SELECT ? * ?");
    ASSERT_TRUE(statement.Next());
    EXPECT_EQ(statement.Long(1), 14);
}

TEST_F(BoundStatementTest, RowTypeStatementHandsOutEveryRowOnceAndStartsOverWhenRunAgain) {
    // Rows of this transaction only, rolled back when the session ends.
    CFacadeSession session = OpenFacadeSession(SessionTypePersistentObject);
    CBoundStatement(session).Run("INSERT INTO InstallType (InstallTypeId) VALUES (730101), (730102)");
    const RowType& type = m_catalog.Get("InstallType");
    const std::string sql =
        type.selectString() + "From InstallType Where InstallTypeId>=730101 Order By InstallTypeId";
    CBoundStatement rows(session, type);
    for (int run = 0; run < 2; ++run) {
        rows.Run(sql);
        std::vector<int32_t> ids;
        while (rows.Next()) ids.push_back(rows.Row().GetLong("InstallTypeId"));
        EXPECT_EQ(ids, (std::vector<int32_t>{730101, 730102})) << "run " << run;
    }
    CPersistentKey none(type);
    none.AddLong("InstallTypeId", 730103);
    rows.Select(&none);
    EXPECT_FALSE(rows.Next());
}

TEST_F(BoundStatementTest, EachKindRefusesTheOtherKindsOperations) {
    CFacadeSession session = OpenFacadeSession(SessionTypePersistentObject);
    CBoundStatement plain(session);
    CBoundStatement rows(session, m_catalog.Get("InstallType"));
    struct Case {
        const char* message;
        std::function<void()> action;
    } cases[] = {
        {"CBoundStatement::Bind: not a plain statement", [&] { rows.Bind(1); }},
        {"CBoundStatement::Long: not a plain statement", [&] { rows.Long(1); }},
        {"CBoundStatement::Text: not a plain statement", [&] { rows.Text(1, 10); }},
        {"CBoundStatement::Select: not a row type's statement", [&] { plain.Select(); }},
        {"CBoundStatement::Row: not a row type's statement", [&] { plain.Row(); }},
        {"CBoundStatement::Current: not a row type's statement", [&] { plain.Current(); }},
    };
    for (const Case& c : cases) KorvaneTest::ExpectThrow<CDatabaseException>(c.action, c.message, 0);
}

}  // namespace
