/*
 * Holds the engine's start-up helpers: mapping failure codes, taking an exclusive lock file,
 * raising the open-file limit, asking for a signal when the parent dies, checking the private
 * socket folder, and keeping the API socket path. set_api_socket and api_socket share one string
 * under a mutex. is_docker_socket, called from request threads, therefore matches the engine's own
 * socket only after the start has stored it; before that, only the two fixed docker paths match.
 */
#include "engine/EngineProcess.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/Paths.h"

namespace Torka::Containers {

namespace {
std::mutex api_socket_gate;  // over api_socket_path: set by the start, read by request threads
std::string api_socket_path;
}  // namespace

EngineStartError start_failure(EngineFailureCode code, const std::string& message) {
    int value = static_cast<int>(code);
    // A code outside 0 to 4, such as one cast from the integer 7, is reported as SETUP. The
    // message is kept in either case.
    return EngineStartError(value >= 0 && value <= 4 ? code : EngineFailureCode::SETUP, message);
}

int torka_engine_lock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Failures come back as a negated errno, which keeps every non-negative value free to be a
    // descriptor.
    if (fd < 0) return -errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close, because close may overwrite it.
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

void torka_engine_raise_file_limit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t ceiling = limit.rlim_max;
    // Two examples: an infinite hard limit gives a ceiling of 1048576, and a hard limit of 4096
    // gives 4096.
    if (ceiling == RLIM_INFINITY || ceiling > 1048576) ceiling = 1048576;
    // An unlimited soft limit, or one already at the ceiling, is left alone, so the limit is only
    // ever raised. A failing setrlimit leaves the old limit in place.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= ceiling) return;
    limit.rlim_cur = ceiling;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void torka_engine_die_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

void prepare_private_folder(const std::string& folder) {
    const std::string prefix = "The container engine's socket folder ";
    int failure = make_folder_with_parents(folder, 0700);
    if (failure != 0)
        throw EngineStartError(EngineFailureCode::SETUP, "The container engine's socket folder couldn't be made at " +
                                                             folder + ": " + std::strerror(failure) + ".");
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw EngineStartError(EngineFailureCode::SETUP, prefix + folder + " isn't a folder.");
    if (info.st_uid != ::getuid())
        throw EngineStartError(EngineFailureCode::SETUP, prefix + folder + " must be yours.");
    // chmod runs only when group or other bits are set: a folder at 0755 becomes 0700. If that
    // chmod fails, the start fails.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throw EngineStartError(EngineFailureCode::SETUP,
                               prefix + folder + " must be private (chmod 700 " + folder + ").");
}

std::string real_path(const std::string& path) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string result(resolved);
        std::free(resolved);
        return result;
    }
    std::string parent = folder_of(path);
    // A relative single name has a parent of "" or ".", and a parent equal to the path itself
    // would recurse forever, so all three stop here with the path unchanged.
    if (parent.empty() || parent == "." || parent == path) return path;
    return join_path(real_path(parent), name_of(path));
}

std::string api_socket() {
    std::lock_guard lock(api_socket_gate);
    return api_socket_path;
}

void set_api_socket(const std::string& path) {
    std::lock_guard lock(api_socket_gate);
    api_socket_path = path;
}

bool is_docker_socket(const std::string& path) {
    if (path == "/var/run/docker.sock" || path == "/run/docker.sock") return true;
    std::string own = api_socket();
    // The argument is resolved before the comparison because api_socket holds a real path. A link
    // to the socket, or a path through a linked folder, still matches.
    return !own.empty() && real_path(path) == own;
}

}  // namespace Torka::Containers
