// TempDir: a fresh directory under the system's temporary area, removed with everything
// in it when the object goes out of scope.
//
// Thread-safety: one owner; the path is constant after construction.
#pragma once

#include <string>

namespace KorvaneTest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole contents of a file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
bool FileExists(const std::string& path);

}  // namespace KorvaneTest
