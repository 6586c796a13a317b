// The exceptions of the database layer. Every ODBC failure becomes one of these; the
// message names the failed operation and, where the driver has one, carries its
// diagnostic text (DiagnosticText).
//
// Thread-safety: value types, as CException.
#pragma once

#include "common/CException.h"

namespace KorvaneConsole {
using KorvaneCommon::CException;
KORVANE_EXCEPTION(CDatabaseException, CException, "Database");
KORVANE_EXCEPTION(CDatabaseConnectException, CDatabaseException, "Database Connect");
KORVANE_EXCEPTION(CDatabaseCommitException, CDatabaseException, "Database Commit");
KORVANE_EXCEPTION(CDatabaseQueryExecuteException, CDatabaseException, "Database Query Execute");
KORVANE_EXCEPTION(CDatabaseFetchDataException, CDatabaseException, "Database Data Fetch");
KORVANE_EXCEPTION(CDatabaseGetDataException, CDatabaseException, "Database Get Data");
KORVANE_EXCEPTION(CDatabaseUpdateException, CDatabaseException, "Database Update");
KORVANE_EXCEPTION(CDatabaseSessionTypeException, CDatabaseException, "Database Session Type");
KORVANE_EXCEPTION(CPersistentObjectException, CDatabaseException, "Database");
}  // namespace KorvaneConsole
