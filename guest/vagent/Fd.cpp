// Fd.cpp
#include "Fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

// Loops until every byte is written: a short write moves `done` on, and EINTR tries again. EAGAIN
// waits in poll for POLLOUT with no time limit. A zero count, or any other error, returns false
// with errno set by the failed call.
bool write_all(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Returns read's own result and repeats the call only when a signal cut it off. EAGAIN on a
// non-blocking descriptor comes back as -1.
long read_some(int fd, char* buffer, size_t size) {
    while (true) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void finish_connection(int fd, std::chrono::milliseconds linger) {
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + linger;
    char sink[16384];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is measured again on every turn, so a peer that keeps sending small pieces
        // still can't hold the connection past `linger`.
        if (left.count() <= 0) return;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
    }
}

bool make_folders(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    // An existing path counts only if it is a folder. Parents are made first, by recursion on the
    // part before the last slash; slash > 0 stops at the root, so "/a/b" makes "/a" and then
    // "/a/b".
    if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

bool read_small_file(const std::string& path, std::string& out, size_t max) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buffer[4096];
    // The limit is checked before each read, so the text can end up to 4095 bytes past `max`. Any
    // longer file is cut without an error.
    while (out.size() < max) {
        long n = read_some(fd.get(), buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buffer, n);
    }
    return true;
}

std::string write_file_atomically(const std::string& path, std::string_view data, unsigned mode, bool durable) {
    size_t slash = path.find_last_of('/');
    // The temporary file sits in the target's own folder so the rename stays on one file system.
    // "uplink" gives ".", and "/x" gives "/" with the template "/.vagent-XXXXXX".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string temporary = (folder == "/" ? "" : folder) + "/.vagent-XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return temporary + ": " + error_text(errno);
    if (!write_all(fd.get(), data) || fchmod(fd.get(), mode) != 0 || (durable && fsync(fd.get()) != 0)) {
        // The message is built before unlink, which could change errno.
        std::string failure = path + ": " + error_text(errno);
        unlink(temporary.c_str());
        return failure;
    }
    fd.reset();
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        std::string failure = path + ": " + error_text(errno);
        unlink(temporary.c_str());
        return failure;
    }
    return "";
}

std::string error_text(int error) {
    char buffer[256];
    // This is the GNU form of strerror_r: it returns a pointer to the text, which need not be
    // `buffer`.
    return std::string(strerror_r(error, buffer, sizeof buffer));
}

}  // namespace Torka::Containers
