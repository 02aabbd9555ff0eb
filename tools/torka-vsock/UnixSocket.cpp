// UnixSocket.cpp
#include "UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace Torka::Containers {

namespace {

// The generic category keeps errno as the error code, and `what` records which step failed.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Something listens on `path` when a connect succeeds.
bool someone_listens(const sockaddr_un& address) {
    // If the probe socket cannot be made, the file counts as stale and is replaced.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return listening;
}

}  // namespace

bool unix_address(const std::string& path, sockaddr_un& address) {
    // Zero-filling leaves sun_path NUL-terminated. The >= check below keeps one byte free for that
    // terminator, so a path exactly as long as sun_path is refused.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int listen_unix(const std::string& path, ino_t& inode) {
    sockaddr_un address;
    if (!unix_address(path, address))
        fail(ENAMETOOLONG, "socket path " + path);

    struct stat st;
    // lstat judges a symlink at `path` by itself, not by its target, so a symlink is rejected as
    // not a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            fail(EEXIST, path + " exists and is not a socket");
        if (someone_listens(address))
            fail(EADDRINUSE, path);
        // A socket file that refuses connections is left over from an earlier run and is removed
        // before binding.
        unlink(path.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(errno, "socket");

    // Bind under a temporary name beside the final one when that fits,
    // listen, then rename: the final name never refers to a socket that
    // refuses connections.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    sockaddr_un temporary_address;
    // When the path plus the ".tmp<pid>" suffix does not fit, the socket is bound straight under
    // the final name, and the file appears before listen.
    bool renamed = unix_address(temporary, temporary_address);
    const sockaddr_un& bind_address = renamed ? temporary_address : address;
    if (renamed)
        unlink(temporary.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address) < 0) {
        int error = errno;
        close(fd);
        fail(error, "bind " + std::string(bind_address.sun_path));
    }
    if (listen(fd, 128) < 0) {
        int error = errno;
        close(fd);
        unlink(bind_address.sun_path);
        fail(error, "listen " + path);
    }
    if (renamed && rename(temporary.c_str(), path.c_str()) < 0) {
        int error = errno;
        close(fd);
        unlink(temporary.c_str());
        fail(error, "rename to " + path);
    }
    // If stat fails, `inode` is left unchanged. unlink_if_ours does nothing for an inode of 0.
    if (stat(path.c_str(), &st) == 0)
        inode = st.st_ino;
    return fd;
}

void unlink_if_ours(const std::string& path, ino_t inode) {
    struct stat st;
    if (path.empty() || inode == 0)
        return;
    // A socket that another process has since created at `path` has a different inode and is left
    // alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode)
        unlink(path.c_str());
}

}  // namespace Torka::Containers
