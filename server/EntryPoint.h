// The entry point of dravenor: the process guards, the log and configuration objects,
// and the dispatch on the command line (exactly one argument, case-sensitive; none runs
// the service).
//
// Thread-safety: runs on the main thread.
#pragma once

namespace KorvaneConsole {

// The whole program; returns the process exit code when it does not end the process.
int DravenorMain(int argc, char** argv);

}  // namespace KorvaneConsole
