// Entry point of dravenor.
#include "server/EntryPoint.h"

int main(int argc, char** argv) {
    return KorvaneConsole::DravenorMain(argc, argv);
}
