// WriteRequest.cpp
// The agent's plain file requests: WRITE and READ.
#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

// The file appears whole or not at all: the bytes go to a temporary file in
// the same folder, which replaces the target by rename() once the peer's half
// close ended the data. An existing file keeps its mode and owner.
void answer_write(int fd, const std::string& path, std::string pending) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    if (!make_folders(folder)) {
        write_all(fd, failure_answer(folder + " couldn't be made: " + error_text(errno), 1));
        return;
    }
    std::string temporary = (folder == "/" ? "" : folder) + "/.vagent-write-XXXXXX";
    UniqueFd file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) {
        write_all(fd, failure_answer(path + " couldn't be written: " + error_text(errno), 1));
        return;
    }
    std::string failure;
    if (!write_all(file.get(), pending)) failure = error_text(errno);
    std::string buffer(65536, '\0');
    while (failure.empty()) {
        long n = read_some(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            failure = "the data ended early: " + error_text(errno);
            break;
        }
        if (!write_all(file.get(), std::string_view(buffer.data(), n))) failure = error_text(errno);
    }
    struct stat existing;
    if (failure.empty()) {
        if (stat(path.c_str(), &existing) == 0) {
            if (fchmod(file.get(), existing.st_mode & 07777) != 0 ||
                fchown(file.get(), existing.st_uid, existing.st_gid) != 0)
                failure = error_text(errno);
        } else if (fchmod(file.get(), 0644) != 0) {
            failure = error_text(errno);
        }
    }
    if (failure.empty() && fdatasync(file.get()) != 0) failure = error_text(errno);
    file.reset();
    if (failure.empty() && rename(temporary.c_str(), path.c_str()) != 0) failure = error_text(errno);
    if (!failure.empty()) {
        unlink(temporary.c_str());
        log_line("WRITE %s failed: %s", printable(path).c_str(), failure.c_str());
        // Whatever the peer still sends is dropped by the connection's end.
        write_all(fd, failure_answer(path + " couldn't be written: " + failure, 1));
        return;
    }
    write_all(fd, exit_marker(0));
}

void answer_read(int fd, const std::string& path) {
    std::string text;
    if (!read_small_file(path, text, READ_LIMIT + 1)) {
        write_all(fd, failure_answer(path + " couldn't be read: " + error_text(errno), 1));
        return;
    }
    if (text.size() > READ_LIMIT) {
        write_all(fd, failure_answer(path + " is too large to read whole", 1));
        return;
    }
    write_all(fd, text + exit_marker(0));
}

}  // namespace Torka::Containers
