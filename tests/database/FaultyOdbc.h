// FaultyOdbc: an ODBC seam wrapper for the faults the real driver cannot be made to show
// on demand. It forwards every call to the calls in force before it, except that the Nth
// statement execution, commit or environment allocation (counted from 1 after
// installation; 0 = never), or the first statement execution whose text starts with a
// given prefix, answers SQL_ERROR. Counts of the calls it saw let a test tell
// what the layer did.
//
// Thread-safety: one test thread.
#pragma once

#include <string_view>

#include "database/OdbcCalls.h"

namespace KorvaneTest {

class FaultyOdbc : public KorvaneConsole::OdbcCalls {
public:
    FaultyOdbc() : m_scope(*this) {}

    int failExecAt = 0;
    const char* failExecStarting = nullptr;  // fails once, then is cleared
    // Report a failed execution as SQL_SUCCESS_WITH_INFO (the driver's record stays).
    bool errorAsInfo = false;
    int failCommitAt = 0;
    int failEnvAllocFrom = 0;  // this and every later environment allocation fail

    int execs = 0;
    int commits = 0;
    int envAllocs = 0;
    int envFrees = 0;

    SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) override {
        if (type == SQL_HANDLE_ENV) {
            ++envAllocs;
            if (failEnvAllocFrom != 0 && envAllocs >= failEnvAllocFrom) return SQL_ERROR;
        }
        return next().AllocHandle(type, input, output);
    }
    SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) override {
        if (type == SQL_HANDLE_ENV) ++envFrees;
        return next().FreeHandle(type, handle);
    }
    SQLRETURN ExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) override {
        if (++execs == failExecAt) return SQL_ERROR;
        if (failExecStarting != nullptr &&
            (length == SQL_NTS ? std::string_view(reinterpret_cast<const char*>(text))
                               : std::string_view(reinterpret_cast<const char*>(text), size_t(length)))
                .starts_with(failExecStarting)) {
            failExecStarting = nullptr;
            return SQL_ERROR;
        }
        const SQLRETURN rc = next().ExecDirect(stmt, text, length);
        return errorAsInfo && rc == SQL_ERROR ? SQL_SUCCESS_WITH_INFO : rc;
    }
    SQLRETURN EndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) override {
        if (completion == SQL_COMMIT && ++commits == failCommitAt) return SQL_ERROR;
        return next().EndTran(type, handle, completion);
    }

private:
    KorvaneConsole::OdbcCalls& next() { return m_scope.previous(); }

    KorvaneConsole::ScopedOdbcCalls m_scope;
};

}  // namespace KorvaneTest
