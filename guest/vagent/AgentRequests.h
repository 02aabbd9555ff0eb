// AgentRequests.h
#pragma once
// The work behind each request verb. Each function owns the connection for
// the rest of the request and answers on it; the caller closes it afterwards.
// `pending` holds the bytes that arrived after the request line.

#include "AgentProtocol.h"
#include "Fd.h"

#include <string>
#include <vector>

#include <sys/socket.h>

namespace Torka::Containers {

// Where the agent keeps its own files and which OCI runtime it runs.
struct AgentSettings {
    std::string run_folder = "/run/torka";  // TORKA_VAGENT_RUN_DIR
    std::string runtime = "crun";           // TORKA_VAGENT_RUNTIME
    // Compiled seccomp filters (SeccompCache.h), on the data disk: they outlive a boot.
    std::string filter_folder = "/data/seccomp";  // TORKA_VAGENT_FILTER_DIR
    // The digests of those filters, on the VM's root disk, which no container reaches.
    std::string digest_folder = "/var/lib/torka/seccomp";  // TORKA_VAGENT_DIGEST_DIR
};
const AgentSettings& agent_settings();
// Reads the environment once and makes the folders; call before serving.
void load_agent_settings();

// SH: /bin/sh -c with standard output and error to the connection, then the
// exit marker.
void answer_shell(int fd, const std::string& command);

// RUN and EXEC: the OCI runtime with the process's output in frames.
void answer_process(int fd, const AgentRequest& request, std::string pending);

// A file that a `fresh` step read, as it found it fresh.
struct FreshFile {
    std::string path;
    std::string text;
};

// The staging points of one RUN's mounts (the `share` and `subpath` steps): they stay
// mounted while its runtime runs and are unmounted and removed by release(), which the
// RUN calls before it reports the end (a next start of the container stages the same
// points), and by the destructor.
class StagedMounts {
public:
    StagedMounts() = default;
    ~StagedMounts() { release(); }
    StagedMounts(const StagedMounts&) = delete;
    StagedMounts& operator=(const StagedMounts&) = delete;

    void add(std::string point) { points_.push_back(std::move(point)); }
    void release();

private:
    std::vector<std::string> points_;
};

// The preparation steps of a RUN or a PREPARE (RunPreparation.h), applied in order.
// False with `failure` set when a step couldn't be parsed or done. `fresh`, when
// given, gets the file of the last `fresh` step, so that it needn't be read again.
// `staged` gets the points of staged mounts; a staging step without it (a PREPARE)
// is refused, as nothing would take the mount down again.
bool apply_preparation(const std::string& text, std::string& failure, FreshFile* fresh = nullptr,
                       StagedMounts* staged = nullptr);

// RESIZE: the terminal size of a running RUN or EXEC process.
void answer_resize(int fd, const AgentRequest& request);

// WRITE: the bytes after the line, until the peer's half close, become the
// file, replaced atomically.
void answer_write(int fd, const std::string& path, std::string pending);

// READ: a small file's bytes (at most READ_LIMIT) as a plain answer, status 0; a
// file that isn't there or can't be read is a failure answer with status 1. The
// engine's checks of the VM's state files need no shell this way.
inline constexpr size_t READ_LIMIT = 1 << 20;
void answer_read(int fd, const std::string& path);

// PROXY: a TCP or Unix stream connection relayed both ways.
void relay_stream(int fd, const AgentRequest& request, std::string pending);

// UDP: datagrams as 2-byte length records on the connection.
void relay_datagrams(int fd, const AgentRequest& request, std::string pending);

// Relays two connected stream sockets both ways with half-closes until both
// directions ended; `to_b` is sent to `b` first. Closes neither.
void relay_both_ways(int a, int b, std::string to_b);

// Connects a socket of `type` with a time limit (10 s); a blocking socket,
// or an invalid one with errno set.
UniqueFd connect_with_timeout(int family, int type, const struct sockaddr* address, socklen_t length);

}  // namespace Torka::Containers
