/*
 * TempFolder owns a fresh mkdtemp folder for its lifetime and builds child paths with operator/.
 * ScopedEnvironment records each variable's old value before changing it and restores the values
 * in reverse order. Three free functions write, read and inspect files for assertions.
 */
#pragma once
// Helpers shared by the engine's unit tests: a temporary folder removed at the end, and
// environment variables set for one test and restored afterwards.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace Torka::Containers::Testing {

// Copying is disabled so that exactly one owner deletes the folder in its destructor.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = "/tmp/torka-engine-test-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // passed through data().
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // Joins with a single slash and does no normalising, so a name like "a/b" gives a nested path.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with none, unsets) environment variables until the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // Restoring in reverse means a variable named twice ends with the value it had before the
        // first change.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

inline unsigned mode_of(const std::string& path) {
    struct stat info{};
    // Uses lstat, so a symlink reports its own mode rather than its target's, and a missing path
    // gives 0.
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    return info.st_mode & 07777;
}

}  // namespace Torka::Containers::Testing
