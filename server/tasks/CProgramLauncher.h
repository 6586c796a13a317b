// CProgramLauncher: starts the sibling programs (Stowmere.exe, Quickel.exe, Rostrel.exe)
// from the install directory. The arguments are split at blanks, double quotes grouping,
// and handed to the program as they are: no shell ever sees them, so a stored argument
// text cannot run a command of its own. The child gets the server's environment and
// current directory, standard input from /dev/null and no other descriptor of the server
// beyond standard output and error. The server does not wait for the program; a small
// thread per child reaps it when it ends, so no zombie stays.
//
// Thread-safety: LaunchProgram and WaitForChildren may be called from any thread. The
// count of unreaped children lives in a state shared with the reaping threads (guarded
// by its mutex), so a launcher may go away while its children still run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KorvaneConsole {

class CConfiguration;

class CProgramLauncher {
public:
    explicit CProgramLauncher(CConfiguration& configuration);

    // Starts <InstallPath>/<programFile> with the arguments; true when the program was
    // started. child, when given, receives its process id.
    bool LaunchProgram(const std::string& programFile, const std::string& arguments, pid_t* child = nullptr);
    // Waits until every child started so far has ended and been reaped; false when the
    // limit passed first.
    bool WaitForChildren(int32_t milliseconds);

    // "a \"b c\" d" -> a, b c, d. A quote opens or closes a group anywhere in a word; ""
    // is an empty argument; an unclosed group runs to the end.
    static std::vector<std::string> SplitArguments(const std::string& arguments);

private:
    struct Children;

    CConfiguration& m_configuration;
    std::shared_ptr<Children> m_children;
};

}  // namespace KorvaneConsole
