// CDBResultSet: reads the rows of one executed statement column by column with
// SQLGetData, for hand-written queries whose columns are not bound. Numeric getters start
// from 0, so a NULL column reads as 0 and a NULL text as the empty string.
//
// CNotificationDatabase::GetTxtData reads a text column of any length.
//
// Thread-safety: belongs to the thread of the statement's session.
#pragma once

#include <cstdint>
#include <string>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

class CDBResultSet {
public:
    explicit CDBResultSet(SQLHSTMT statement) : m_statement(statement) {}

    // True for a row, false at the end; CDatabaseFetchDataException on failure.
    bool next();
    int8_t getChar(SQLUSMALLINT column);
    uint8_t getUChar(SQLUSMALLINT column);
    int16_t getShort(SQLUSMALLINT column);
    uint16_t getUShort(SQLUSMALLINT column);
    int32_t getLong(SQLUSMALLINT column);
    uint32_t getULong(SQLUSMALLINT column);
    // The text into the caller's buffer (first byte cleared beforehand).
    void getString(SQLUSMALLINT column, char* buffer, SQLLEN size);
    // The text read into a buffer of size+1 bytes.
    std::string getString(SQLUSMALLINT column, SQLLEN size);
    // A timestamp column as the locale's date, a blank and the locale's time.
    std::string getString(SQLUSMALLINT column);

private:
    void Get(SQLUSMALLINT column, SQLSMALLINT type, void* target, SQLLEN size, const char* name);
    // One fixed-size value of the C type, 0 when the column is NULL.
    template <typename T>
    T GetNumber(SQLUSMALLINT column, SQLSMALLINT type, const char* name) {
        T value = 0;
        Get(column, type, &value, sizeof(value), name);
        return value;
    }

    SQLHSTMT m_statement;
};

class CNotificationDatabase {
public:
    // Appends the whole text of the column to out (nothing for NULL).
    static void GetTxtData(SQLHSTMT statement, SQLUSMALLINT column, std::string& out);
};

}  // namespace KorvaneConsole
