/*
 * Swaps KORVANE_CONFIG to a fresh temporary store file for the lifetime of the object, then
 * restores the earlier value, or unsets the variable when there was none.
 */
#include "tests/support/ScopedConfig.h"

#include <stdlib.h>

namespace KorvaneTest {

// m_dir is declared before m_path, so the directory already exists when m_path is built from it.
ScopedConfig::ScopedConfig(const std::string& contents) : m_path(m_dir / "KorvaneConsole.conf") {
    if (const char* previous = getenv("KORVANE_CONFIG")) m_previous = previous;
    Write(contents);
    setenv("KORVANE_CONFIG", m_path.c_str(), 1);
}

ScopedConfig::~ScopedConfig() {
    if (m_previous)
        setenv("KORVANE_CONFIG", m_previous->c_str(), 1);
    else
        unsetenv("KORVANE_CONFIG");
}

void ScopedConfig::Write(const std::string& contents) {
    WriteFile(m_path, contents);
}

}  // namespace KorvaneTest
