#pragma once
#include "vm/GuestSocket.h"
#include "vm/VmRemovals.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

class ContainerVM;

// The outcome of a plain request: the work's output and its exit status.
struct AgentAnswer {
    std::string output;
    int32_t status = 0;
};

enum class AgentFrameKind { STDOUT = 0, STDERR = 1, STARTED = 2, EXITED = 3 };

// "stdout", "stderr", "started" or "exited".
const char* to_nick(AgentFrameKind kind);

// One frame of a process's framed output. `number` is the process id for STARTED, the exit
// status for EXITED and 0 for output frames; `data` is empty for STARTED and EXITED.
struct AgentFrame {
    AgentFrameKind kind = AgentFrameKind::STDOUT;
    std::string data;
    int32_t number = 0;
};

// The connection that carries the frames of one process (RUN or EXEC). One thread reads
// frames while others may write standard input.
class AgentStream {
public:
    explicit AgentStream(std::shared_ptr<GuestSocket> socket) : socket_(std::move(socket)) {}

    const std::shared_ptr<GuestSocket>& socket() const { return socket_; }

    // The next frame (frames of unknown type are skipped); none at the end of the stream,
    // which a header or payload cut short also is. A frame of a known type longer than
    // ContainerAgent::FRAME_LIMIT is never held: it ends the stream (and closes it).
    std::optional<AgentFrame> next();
    bool write_stdin(std::string_view data) { return socket_->write(data); }
    void close_stdin() { socket_->close_write(); }
    void close() { socket_->close(); }

private:
    std::shared_ptr<GuestSocket> socket_;
};

// The client of the container VM's agent. Every request is a fresh connection to the
// agent's port 1024, so any thread may use the agent at any time. Errors are DockerError
// values with status 500.
class ContainerAgent {
public:
    static constexpr uint32_t PORT = 1024;
    // What the engine holds of the guest's answers: the guest is less trusted than the
    // host, so a longer frame or answer is a broken agent, not something to allocate for.
    // The agent sends output in frames of at most 64 KiB.
    static constexpr size_t FRAME_LIMIT = 1024 * 1024;
    // A plain answer read whole (read_to_end), and one line of shell_lines.
    static constexpr size_t ANSWER_LIMIT = 32 * 1024 * 1024;
    // The longest request line the agent reads, without its "\n".
    static constexpr size_t LINE_LIMIT = 64 * 1024;

    explicit ContainerAgent(std::shared_ptr<ContainerVM> vm);

    const std::shared_ptr<ContainerVM>& vm() const { return vm_; }

    // The SH request line (with its "\n"). A command holding a newline travels in Base64:
    // "SH echo <base64> | base64 -d | sh\n".
    static std::string shell_line(std::string_view command);
    // Single-quotes a text for a shell line: it's -> 'it'\''s'; the empty text gives ''.
    static std::string quote(std::string_view text);
    // Percent-encodes "%", tab, newline, carriage return and space for a RUN or EXEC line.
    static std::string field(std::string_view path);

    // Runs a shell command (may start the VM); the output is everything before the last
    // "\n#EXIT " marker, unstripped.
    AgentAnswer shell(const std::string& command);
    // `shell`, and the output when the status is 0; otherwise raises "<failure>: <detail>"
    // with the output's last 400 characters (stripped) or "status N".
    std::string run(const std::string& command, const std::string& failure);
    // Runs a shell command and hands its output lines to `line` while it runs, holding back
    // the newest two (the last is the status marker); `line` returning false stops the
    // hand-over. Returns the exit status; raises on a missing marker or connection errors.
    int shell_lines(const std::string& command, const std::function<bool(const std::string&)>& line);
    // `shell` over `connect_if_running`: none when the VM does not run in `boot` (when
    // `boot` >= 0) or on any error.
    std::optional<AgentAnswer> shell_if_running(const std::string& command, int boot);
    // The stripped output of a command, only when the VM runs already; never starts it and
    // never counts as use. None on any error or after `timeout_ms`.
    std::optional<std::string> shell_quietly(const std::string& command, int64_t timeout_ms);
    // Sends `line` (a "\n" is added) and `input`, and reads a plain answer. With `only_in`
    // below 0 it may start the VM (errors raise); else it acts only in boot `only_in` and
    // gives none otherwise.
    std::optional<AgentAnswer> send(const std::string& line, const std::optional<std::string>& input, int only_in);
    // The stripped text of a small file in the VM, read by the agent itself (READ): a
    // shell costs tens of milliseconds more in a VM without hardware acceleration, most
    // of all right after its boot. None when the file isn't there or can't be read, and
    // outside boot `only_in` as for send.
    std::optional<std::string> read_file(const std::string& path, int only_in);
    // Writes `line` (and `input`), half-closes where the request needs it and reads a plain
    // answer: the status after the last "#EXIT ", the stripped text before it.
    static AgentAnswer converse(GuestSocket& socket, std::string_view line,
                                const std::optional<std::string_view>& input = std::nullopt);
    // Starts a framed process: "<verb> <name> <field(path)>[ tty <rows> <columns>][ prepare
    // <field(preparation)>]\n" (the preparation only for RUN). A line longer than the agent
    // reads raises 400.
    std::shared_ptr<AgentStream> stream(const std::string& verb, const std::string& name, const std::string& path,
                                        int rows = 0, int columns = 0, const std::string& preparation = "");
    // Resizes a process's terminal; does nothing unless all three are at least 1. Never raises.
    void resize(int pid, int rows, int columns);
    // A raw TCP stream to `port` in the VM (on `address` when given).
    std::shared_ptr<GuestSocket> proxy(int port, const std::optional<std::string>& address = std::nullopt);
    // A raw stream to a Unix socket in the VM; `path` must be absolute and printable ASCII.
    std::shared_ptr<GuestSocket> proxy_path(const std::string& path);
    // A datagram relay to UDP `port` in the VM.
    std::shared_ptr<GuestSocket> datagrams(int port, const std::optional<std::string>& address = std::nullopt);
    // Connects and writes `line`; the caller owns the returned connection.
    std::shared_ptr<GuestSocket> open(const std::string& line);
    // Every byte until the end of the stream; more than ANSWER_LIMIT bytes close the socket
    // and raise "The container VM's agent sent an answer longer than 32 MiB.".
    static std::string read_to_end(GuestSocket& socket);
    // Removes a path in the VM now, or at the next start when the VM is off. Never raises.
    void remove_in_vm(const std::string& path, const std::optional<std::string>& command = std::nullopt);
    // Removes a path in the VM with `command` on the "VM removals" thread, or at the next
    // start when the VM is off; the path is noted for the next start until it is gone, so
    // an engine that ends first loses nothing. Never raises, never starts the VM.
    void remove_in_vm_soon(const std::string& path, const std::string& command);

    // Pure parts, exposed for tests.

    // A status text: stripped, a whole C integer literal (base from its prefix) in the 32-bit
    // range; "" reads 0, anything else that isn't wholly a number reads 1.
    static int32_t parse_status(std::string_view text);
    // The answer of `shell` from the bytes of a plain answer; raises "ended without an answer"
    // when there is no "\n#EXIT " marker.
    static AgentAnswer parse_shell_answer(std::string_view bytes);
    // The answer of `converse` from the bytes of a plain answer (marker "#EXIT ").
    static AgentAnswer parse_converse_answer(std::string_view bytes);
    // The reading half of `shell_lines`, over a connection whose request was sent. A line
    // longer than ANSWER_LIMIT raises like an overlong answer.
    static int read_lines(GuestSocket& socket, const std::function<bool(const std::string&)>& line);
    // Whether `proxy_path` accepts a path.
    static bool is_proxy_path(std::string_view path);

private:
    std::shared_ptr<ContainerVM> vm_;
    std::unique_ptr<VmRemovals> removals_;
};

}  // namespace Torka::Containers
