// The exception classes of the process runtime: synchronisation, threads, termination,
// configuration, files, missing data-map fields and invalid agent identifiers.
// Socket, protocol and database exceptions live beside the code that throws them.
//
// Thread-safety: value types, as CException.
#pragma once

#include "common/CException.h"

namespace KorvaneConsole {
using KorvaneCommon::CException;
KORVANE_EXCEPTION(CSyncException, CException, "Synchronization");
KORVANE_EXCEPTION(CThreadException, CException, "Threading");
KORVANE_EXCEPTION(CTerminationException, CException, "Termination Requested");
KORVANE_EXCEPTION(CRegistryException, CException, "Registry");
KORVANE_EXCEPTION(CInvalidAgentIdReceived, CException, "Received an Invalid Agent Id");
}  // namespace KorvaneConsole

KORVANE_EXCEPTION(ExitAidException, KorvaneCommon::CException, "Exit Aid");

namespace KorvaneCommon {
KORVANE_EXCEPTION(CFileException, CException, "File");
KORVANE_EXCEPTION(CFileOpenException, CFileException, "Open");
KORVANE_EXCEPTION(CMakeDirException, CFileException, "MkDir");
KORVANE_EXCEPTION(CMissingFieldException, CException, "MissingField");
}  // namespace KorvaneCommon
