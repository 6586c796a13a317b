// ScopedConfig: a configuration store in a temporary directory, made the process's store
// (KORVANE_CONFIG) for the lifetime of the object and restored afterwards.
//
// Thread-safety: changes the process environment; use it while no other thread of the
// test reads the configuration.
#pragma once

#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace KorvaneTest {

class ScopedConfig {
public:
    explicit ScopedConfig(const std::string& contents = "");
    ~ScopedConfig();
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

    // Replaces the store's contents.
    void Write(const std::string& contents);
    const std::string& path() const { return m_path; }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::string m_path;
    std::optional<std::string> m_previous;
};

}  // namespace KorvaneTest
