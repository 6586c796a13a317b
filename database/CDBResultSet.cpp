/*
 * Wraps SQLFetch and SQLGetData, called through Odbc(), for one statement handle. Any result other
 * than success or success with info becomes an exception that carries the statement's diagnostic
 * text. The numeric getters share GetNumber and Get. The text getters differ in who owns the
 * buffer, and the timestamp getter formats its value through the C library. GetTxtData reads a
 * text column of unknown length in two calls.
 */
#include "database/CDBResultSet.h"

#include <ctime>
#include <vector>

#include "database/DatabaseExceptions.h"
#include "database/DiagnosticText.h"
#include "database/FieldValues.h"

namespace KorvaneConsole {

namespace {
bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}
}  // namespace

bool CDBResultSet::next() {
    const SQLRETURN rc = Odbc().Fetch(m_statement);
    // Success with info, such as a driver warning, still yields a row.
    if (Succeeded(rc)) return true;
    if (rc == SQL_NO_DATA) return false;
    throw CDatabaseFetchDataException(std::string("CDBResultSet") + "::next()" +
                                          " - Database Fetch Error - " +
                                          DiagnosticText(SQL_HANDLE_STMT, m_statement),
                                      0);
}

void CDBResultSet::Get(SQLUSMALLINT column, SQLSMALLINT type, void* target, SQLLEN size, const char* name) {
    SQLLEN indicator = 0;
    // The indicator is not examined. For NULL the driver leaves the target untouched, so
    // GetNumber's 0 and the cleared text buffers are what a NULL reads as.
    if (!Succeeded(Odbc().GetData(m_statement, column, type, target, size, &indicator)))
        throw CDatabaseGetDataException(
            std::string("CDBResultSet") + name + " - " + DiagnosticText(SQL_HANDLE_STMT, m_statement), 0);
}

int8_t CDBResultSet::getChar(SQLUSMALLINT column) {
    return GetNumber<int8_t>(column, SQL_C_STINYINT, "::getChar()");
}

uint8_t CDBResultSet::getUChar(SQLUSMALLINT column) {
    // Read as SQL_C_BIT, so the driver delivers 0 or 1.
    return GetNumber<uint8_t>(column, SQL_C_BIT, "::getUChar()");
}

int16_t CDBResultSet::getShort(SQLUSMALLINT column) {
    return GetNumber<int16_t>(column, SQL_C_SSHORT, "::getShort()");
}

uint16_t CDBResultSet::getUShort(SQLUSMALLINT column) {
    return GetNumber<uint16_t>(column, SQL_C_USHORT, "::getUShort()");
}

int32_t CDBResultSet::getLong(SQLUSMALLINT column) {
    return GetNumber<int32_t>(column, SQL_C_SLONG, "::getLong()");
}

uint32_t CDBResultSet::getULong(SQLUSMALLINT column) {
    return GetNumber<uint32_t>(column, SQL_C_ULONG, "::getULong()");
}

void CDBResultSet::getString(SQLUSMALLINT column, char* buffer, SQLLEN size) {
    if (size > 0) buffer[0] = '\0';
    Get(column, SQL_C_CHAR, buffer, size, "::getString()");
}

std::string CDBResultSet::getString(SQLUSMALLINT column, SQLLEN size) {
    // The buffer is zero-filled and passed as size+1 bytes, so the driver writes at most size
    // characters plus the terminator. A longer text is cut: with size 10, a 15-character value
    // gives its first 10 characters. A NULL leaves the buffer empty.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    Get(column, SQL_C_CHAR, buffer.data(), size + 1, "::getString()");
    return std::string(buffer.data());
}

std::string CDBResultSet::getString(SQLUSMALLINT column) {
    CTimeFieldValue stamp;
    SQLLEN indicator = 0;
    if (!Succeeded(Odbc().GetData(m_statement, column, SQL_C_TYPE_TIMESTAMP, stamp.Buffer(),
                                  sizeof(SQL_TIMESTAMP_STRUCT), &indicator)))
        throw CDatabaseGetDataException(std::string("CDBResultSet") + "::getString()" + " - " +
                                            DiagnosticText(SQL_HANDLE_STMT, m_statement),
                                        0);
    if (indicator == SQL_NULL_DATA) return "";
    // Through the epoch value, so that the weekday and daylight saving are the library's.
    const time_t epoch = stamp.ToEpoch();
    struct tm local {};
    localtime_r(&epoch, &local);
    char date[64] = {0};
    char time[64] = {0};
    strftime(date, sizeof(date), "%a, %d %b %Y", &local);
    // Gives the hours, minutes and seconds followed by the locale's AM/PM marker, after the
    // weekday, day, month and year abbreviations.
    strftime(time, sizeof(time), "%H:%M:%S %p", &local);
    return std::string(date) + " " + time;
}

void CNotificationDatabase::GetTxtData(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
    char probe[2] = {0};
    SQLLEN length = 0;
    // A buffer length of 0 asks only for the total length. The driver then reports truncation,
    // which Succeeded accepts.
    const SQLRETURN rc = Odbc().GetData(statement, column, SQL_C_CHAR, probe, 0, &length);
    if (!Succeeded(rc))
        throw CDatabaseGetDataException(
            "CNotificationDatabase::GetTxtData() - " + DiagnosticText(SQL_HANDLE_STMT, statement), 0);
    // SQL_NULL_DATA and SQL_NO_TOTAL are both negative, so a NULL, or a length the driver cannot
    // tell, appends nothing.
    if (length == SQL_NULL_DATA || length < 0) return;
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    SQLLEN second = 0;
    // The second call reads the whole value into length+1 bytes; the extra byte holds the
    // terminator.
    if (!Succeeded(Odbc().GetData(statement, column, SQL_C_CHAR, buffer.data(), length + 1, &second)))
        throw CDatabaseGetDataException(
            "CNotificationDatabase::GetTxtData() - " + DiagnosticText(SQL_HANDLE_STMT, statement), 0);
    out += buffer.data();
}

}  // namespace KorvaneConsole
