#pragma once
#include <stdexcept>
#include <string>

#include "engine/ContainerEngineFailure.h"

namespace Torka::Containers {

// A failed start of the engine; its code is written to the failure file as it is.
class EngineStartError : public std::runtime_error {
public:
    EngineStartError(EngineFailureCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    EngineFailureCode code() const { return code_; }

private:
    EngineFailureCode code_;
};

// An EngineStartError of `code` when that is one of FOLDER_IN_USE .. CANT_LISTEN (0 to 4),
// else of SETUP.
EngineStartError start_failure(EngineFailureCode code, const std::string& message);

// Opens `path` (made 0600 when missing, close-on-exec) and takes an exclusive, non-blocking
// flock on it. Returns the descriptor, to keep open for as long as the lock is held, or the
// negated errno: -EAGAIN (-11) when another open file holds the lock.
int torka_engine_lock(const std::string& path);

// Raises the soft limit of open files to the hard limit, at most 1048576.
void torka_engine_raise_file_limit();

// Asks the kernel to send SIGTERM to the calling process when its parent dies.
void torka_engine_die_with_parent();

// Makes or checks the API socket's folder: made with parents (0700), a real folder (a symbolic
// link is refused), owned by the real user, and private (group and other bits are cleared).
// Throws EngineStartError SETUP with the reason.
void prepare_private_folder(const std::string& folder);

// realpath(path) when it resolves; else the resolved parent joined with the last component,
// so a file that doesn't exist yet still has the links of its existing folders resolved.
// A path whose parent is "" or "." comes back unchanged.
std::string real_path(const std::string& path);

// The real path of the API socket once the server listens ("" before). Thread-safe.
std::string api_socket();
void set_api_socket(const std::string& path);

// True for "/var/run/docker.sock", "/run/docker.sock", and, once api_socket() is set, for every
// path whose real_path() is api_socket().
bool is_docker_socket(const std::string& path);

}  // namespace Torka::Containers
