// Shared fixture of the database tests: the private cluster's data source (from
// KORVANE_TEST_DSN, set by eval "$(scripts/db-local env)"), a database object with the
// server's session factory, a log object that keeps records instead of writing them, and
// small helpers that run SQL on an autocommit session of their own.
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/CDebug.h"
#include "database/CDBResultSet.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseSession.h"
#include "database/CWinDatabaseStatement.h"
#include "database/CountedPtr.h"
#include "database/DatabaseExceptions.h"
#include "database/SessionFactories.h"

namespace KorvaneTest {

// Keeps every record handed to the log object; never ends the process.
class CapturingDebug : public KorvaneCommon::CDebug {
public:
    struct Entry {
        int32_t severity;
        std::string message;
        std::string source;
        KorvaneCommon::Details details;
        std::string text;
    };

    CapturingDebug() : CDebug(0, "/dev/null") {}
    void HandleRecord(KorvaneCommon::DiagnosticRecord& record) override {
        entries.push_back(
            {record.severity(), record.message(), record.source(), record.details(), record.Text()});
    }
    void Log(int32_t severity, const std::string& message, const std::string& source) override {
        entries.push_back({severity, message, source, {}, message});
    }
    size_t CountAt(int32_t severity, const std::string& source) const {
        size_t n = 0;
        for (const auto& e : entries)
            if (e.severity == severity && e.source == source) ++n;
        return n;
    }

    std::vector<Entry> entries;
};

// The data source of the private cluster, or a test failure saying how to get one.
inline std::string TestDsn() {
    const char* dsn = std::getenv("KORVANE_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') {
        ADD_FAILURE()
            << "KORVANE_TEST_DSN is not set: start the private database with `scripts/db-local start` "
               "and load its environment with eval \"$(scripts/db-local env)\" before running the "
               "database tests";
        return "";
    }
    return dsn;
}

// The data source whose server refuses connections (written by scripts/db-local).
inline std::string RefusedDsn() {
    return TestDsn() + "-refused";
}

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        KorvaneCommon::CDebug::SetInstance(&m_log);
        m_dsn = TestDsn();
        ASSERT_FALSE(m_dsn.empty());
        m_database = std::make_unique<KorvaneConsole::CWinDatabase>(
            new KorvaneConsole::CPersistentSessionFactory, true);
    }
    void TearDown() override {
        m_database.reset();
        KorvaneCommon::CDebug::SetInstance(nullptr);
    }

    KorvaneConsole::CountedPtr<KorvaneConsole::CWinDatabaseSession> Open(int32_t type) {
        return KorvaneConsole::CountedPtr<KorvaneConsole::CWinDatabaseSession>(
            m_database->CreateSession(type, m_dsn, "", ""));
    }

    // Runs SQL on an autocommit session of its own.
    void Exec(const std::string& sql) {
        auto session = Open(KorvaneConsole::SessionTypeAutoCommit);
        KorvaneConsole::CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
    }

    // The first column of the first row as an integer (0 for none or NULL).
    int32_t QueryInt(const std::string& sql) {
        auto session = Open(KorvaneConsole::SessionTypeAutoCommit);
        KorvaneConsole::CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
        KorvaneConsole::CDBResultSet rows(statement.Handle());
        return rows.next() ? rows.getLong(1) : 0;
    }

    std::string QueryText(const std::string& sql) {
        auto session = Open(KorvaneConsole::SessionTypeAutoCommit);
        KorvaneConsole::CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
        KorvaneConsole::CDBResultSet rows(statement.Handle());
        std::string text;
        if (rows.next()) KorvaneConsole::CNotificationDatabase::GetTxtData(statement.Handle(), 1, text);
        return text;
    }

    CapturingDebug m_log;
    std::string m_dsn;
    std::unique_ptr<KorvaneConsole::CWinDatabase> m_database;
};

}  // namespace KorvaneTest
