#pragma once
// The engine and the temporary files of the network family's tests.
#include "../support/FakeEngineServices.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace Torka::Containers {

using FakeEngine = Testing::FakeEngineServices;

// A file with the given text, removed when the value goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& text) {
        char name[] = "/tmp/torka-networks-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) close(fd);
        std::ofstream(path_) << text;
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace Torka::Containers
