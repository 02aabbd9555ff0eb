/*
 * Speaks the container VM agent's line protocol. Each request opens a fresh connection to PORT
 * through the ContainerVM and writes one request line ending in "\n"; plain requests then read
 * until the agent closes and take the status after the last "#EXIT " marker. shell, run, send and
 * read_file build on converse or read_to_end, shell_lines streams output through read_lines, and
 * stream, proxy, proxy_path and datagrams hand the open connection to the caller, with AgentStream
 * decoding the framed output of RUN and EXEC. Reads are capped by FRAME_LIMIT and ANSWER_LIMIT.
 * remove_in_vm_soon queues work on removals_, whose callback runs it only in a running VM.
 */
#include "vm/ContainerAgent.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "vm/ContainerVM.h"
#include "vm/Deadline.h"

#include <vector>

namespace Torka::Containers {

namespace {

// The read buffer size for plain answers and shell_lines; it bounds a single read, not a whole
// answer.
constexpr size_t CHUNK = 65536;

[[noreturn]] void hung_up() { throw DockerError(500, "The container VM's agent hung up."); }
[[noreturn]] void no_answer() { throw DockerError(500, "The container VM's agent ended without an answer."); }
// The socket is closed before raising so that the agent's further output is no longer read.
[[noreturn]] void overlong(GuestSocket& socket) {
    socket.close();
    throw DockerError(500, "The container VM's agent sent an answer longer than " +
                               std::to_string(ContainerAgent::ANSWER_LIMIT / (1024 * 1024)) + " MiB.");
}

// Keeps the last `count` characters (UTF-8 sequences, not bytes) of a text.
std::string last_characters(const std::string& text, size_t count) {
    // Counts every byte that isn't a continuation byte (10xxxxxx) as the start of a character,
    // walking back from the end: the last 4 characters of "héllo" are "éllo", 5 bytes.
    size_t seen = 0;
    size_t start = text.size();
    while (start > 0 && seen < count) {
        start--;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) seen++;
    }
    return text.substr(start);
}

// The caller must pass at least 4 bytes; only the first 4 are read, most significant first.
int32_t big_endian_int32(std::string_view bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<int32_t>(value);
}

}  // namespace

const char* to_nick(AgentFrameKind kind) {
    switch (kind) {
    case AgentFrameKind::STDOUT: return "stdout";
    case AgentFrameKind::STDERR: return "stderr";
    case AgentFrameKind::STARTED: return "started";
    case AgentFrameKind::EXITED: return "exited";
    }
    // Reached only for a value outside the four enumerators.
    return "stdout";
}

std::optional<AgentFrame> AgentStream::next() {
    while (true) {
        // A frame header is 5 bytes: one type byte, then a big-endian signed 32-bit payload
        // length.
        auto header = socket_->read_exactly(5);
        if (!header) return std::nullopt;
        int type = static_cast<unsigned char>((*header)[0]);
        int32_t length = big_endian_int32(std::string_view(*header).substr(1));
        std::string payload;
        // A zero or negative length is taken as an empty payload, and nothing more is read for
        // that frame.
        if (length > 0) {
            if (type >= 1 && type <= 4) {
                // Closing here ends the stream just as a cut-off payload would, so the caller
                // cannot tell the two apart.
                if (static_cast<size_t>(length) > ContainerAgent::FRAME_LIMIT) {
                    socket_->close();
                    return std::nullopt;
                }
                auto bytes = socket_->read_exactly(static_cast<size_t>(length));
                if (!bytes) return std::nullopt;
                payload = std::move(*bytes);
            } else {
                // Skipped frames are read in pieces and dropped, never held whole.
                size_t left = static_cast<size_t>(length);
                char chunk[4096];
                while (left > 0) {
                    size_t got = socket_->read_into(std::span<char>(chunk, std::min(left, sizeof chunk)));
                    if (got == 0) return std::nullopt;
                    left -= got;
                }
            }
        }
        AgentFrame frame;
        // Wire types differ from the enum's values: 1 is stdout, 2 stderr, 3 exited and 4 started.
        switch (type) {
        case 1:
            frame.kind = AgentFrameKind::STDOUT;
            frame.data = std::move(payload);
            return frame;
        case 2:
            frame.kind = AgentFrameKind::STDERR;
            frame.data = std::move(payload);
            return frame;
        case 3:
        case 4:
            frame.kind = type == 3 ? AgentFrameKind::EXITED : AgentFrameKind::STARTED;
            // A payload of any size other than 4 bytes gives 0 rather than raising.
            frame.number = payload.size() == 4 ? big_endian_int32(payload) : 0;
            return frame;
        default:
            // Unknown types were already drained above, so the loop goes straight on to the next
            // header.
            continue;
        }
    }
}

// The removal callback runs with boot -1, that is in whichever boot is running, and only a 0
// status marks the path as done; any failure leaves the noted path in place for the next start.
ContainerAgent::ContainerAgent(std::shared_ptr<ContainerVM> vm)
    : vm_(std::move(vm)), removals_(std::make_unique<VmRemovals>([this](const std::string& path,
                                                                          const std::string& command) {
          // Only in a VM that runs: one that stopped meanwhile finds the path noted at its start.
          auto answer = shell_if_running(command, -1);
          if (!answer || answer->status != 0) return;
          vm_->removal_done(path);
          vm_->data_freed();
      })) {}

// A raw newline would end the request line early, so such a command is sent in Base64 and decoded
// by a shell inside the VM.
std::string ContainerAgent::shell_line(std::string_view command) {
    if (command.find('\n') != std::string_view::npos)
        return "SH echo " + base64_encode(command) + " | base64 -d | sh\n";
    return "SH " + std::string(command) + "\n";
}

std::string ContainerAgent::quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // Each quote closes the quoted run, adds an escaped quote and reopens it, so no character
        // inside is ever interpreted by the shell.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// Spaces separate the line's fields and newlines end it, so these are encoded: "/a b" becomes
// "/a%20b", and "%" itself becomes "%25" so that decoding is unambiguous.
std::string ContainerAgent::field(std::string_view path) {
    std::string encoded;
    for (char c : path) {
        switch (c) {
        case '%': encoded += "%25"; break;
        case '\t': encoded += "%09"; break;
        case '\n': encoded += "%0A"; break;
        case '\r': encoded += "%0D"; break;
        case ' ': encoded += "%20"; break;
        default: encoded += c;
        }
    }
    return encoded;
}

int32_t ContainerAgent::parse_status(std::string_view text) {
    std::string stripped = strip(text);
    // An empty status reads 0 and one that isn't wholly a number reads 1: "" gives 0, "abc" gives
    // 1.
    if (stripped.empty()) return 0;
    auto value = parse_whole_int32(stripped);
    return value ? *value : 1;
}

AgentAnswer ContainerAgent::parse_shell_answer(std::string_view bytes) {
    // The last marker is used, so output that itself prints "\n#EXIT " earlier stays in the
    // output; 7 is the marker's length.
    long marker = last_index_of(bytes, "\n#EXIT ");
    if (marker < 0) no_answer();
    AgentAnswer answer;
    answer.status = parse_status(bytes.substr(static_cast<size_t>(marker) + 7));
    answer.output = text_of(bytes.substr(0, static_cast<size_t>(marker)));
    return answer;
}

AgentAnswer ContainerAgent::parse_converse_answer(std::string_view bytes) {
    // No newline is needed before this marker, so an answer of just "#EXIT 0" gives empty output;
    // 6 is the marker's length.
    long marker = last_index_of(bytes, "#EXIT ");
    if (marker < 0) no_answer();
    AgentAnswer answer;
    answer.status = parse_status(bytes.substr(static_cast<size_t>(marker) + 6));
    answer.output = strip(text_of(bytes.substr(0, static_cast<size_t>(marker))));
    return answer;
}

std::string ContainerAgent::read_to_end(GuestSocket& socket) {
    std::string all;
    std::vector<char> buffer(CHUNK);
    while (true) {
        size_t got = socket.read_into(buffer);
        if (got == 0) return all;
        // Written as a subtraction so the test cannot overflow; `all` never grows past
        // ANSWER_LIMIT, so the subtraction never wraps.
        if (got > ANSWER_LIMIT - all.size()) overlong(socket);
        all.append(buffer.data(), got);
    }
}

AgentAnswer ContainerAgent::converse(GuestSocket& socket, std::string_view line,
                                     const std::optional<std::string_view>& input) {
    if (!socket.write(line)) hung_up();
    if (input) {
        // The half close is what ends the input for the agent, also when it is empty:
        // without it a WRITE of an empty file would leave both sides waiting.
        if (!socket.write(*input)) hung_up();
        socket.close_write();
    }
    // NET and NETDEL read their plan until the end of the input, even when it is empty.
    if ((!input || input->empty()) && line.substr(0, 3) == "NET") socket.close_write();
    return parse_converse_answer(read_to_end(socket));
}

AgentAnswer ContainerAgent::shell(const std::string& command) {
    auto socket = vm_->connect(PORT);
    if (!socket->write(shell_line(command))) {
        socket->close();
        hung_up();
    }
    // On an overlong answer read_to_end closes the socket itself before raising.
    std::string bytes = read_to_end(*socket);
    socket->close();
    return parse_shell_answer(bytes);
}

std::string ContainerAgent::run(const std::string& command, const std::string& failure) {
    auto answer = shell(command);
    if (answer.status == 0) return answer.output;
    std::string detail = strip(answer.output);
    // With status 2 and no output the message is "<failure>: status 2".
    detail = detail.empty() ? "status " + std::to_string(answer.status) : last_characters(detail, 400);
    throw DockerError(500, failure + ": " + detail);
}

int ContainerAgent::read_lines(GuestSocket& socket, const std::function<bool(const std::string&)>& line) {
    // The newest two lines are held back because the last is the "#EXIT" marker and the one before
    // it may be the empty line left by output ending in "\n".
    std::vector<std::string> held;  // complete lines not handed over yet; at most two stay
    std::string partial;
    bool listening = true;
    std::vector<char> buffer(CHUNK);
    auto hand_over_older = [&] {
        while (held.size() > 2) {
            // Once `line` returns false it is never called again, but reading goes on to the
            // marker so the status is still returned.
            if (listening) listening = line(text_of(held.front()));
            held.erase(held.begin());
        }
    };
    while (true) {
        size_t got = socket.read_into(buffer);
        if (got == 0) break;
        std::string_view chunk(buffer.data(), got);
        size_t start = 0;
        while (true) {
            size_t end = chunk.find('\n', start);
            size_t piece = (end == std::string_view::npos ? chunk.size() : end) - start;
            // The check runs before appending, so one unterminated line can never hold more than
            // ANSWER_LIMIT bytes.
            if (piece > ANSWER_LIMIT - partial.size()) overlong(socket);
            if (end == std::string_view::npos) {
                partial.append(chunk.substr(start));
                break;
            }
            partial.append(chunk.substr(start, end - start));
            held.push_back(std::move(partial));
            partial.clear();
            start = end + 1;
        }
        hand_over_older();
    }
    // Text after the final "\n", usually the marker itself, becomes the last line.
    if (!partial.empty()) {
        held.push_back(std::move(partial));
        hand_over_older();
    }
    if (held.empty() || held.back().size() <= 5 || held.back().rfind("#EXIT ", 0) != 0) no_answer();
    // With output "a\nb\n" the lines end "", "#EXIT 0", and the empty one is dropped; with output
    // "a\nb" they end "b", "#EXIT 0", and "b" is handed over.
    if (held.size() == 2 && listening && !held.front().empty()) line(text_of(held.front()));
    // The marker line starts with "#EXIT ", so offset 6 is the status text; a bare "#EXIT " reads
    // 0.
    return parse_status(std::string_view(held.back()).substr(6));
}

int ContainerAgent::shell_lines(const std::string& command, const std::function<bool(const std::string&)>& line) {
    auto socket = vm_->connect(PORT);
    if (!socket->write(shell_line(command))) {
        socket->close();
        hung_up();
    }
    // The connection is closed on both paths, including when `line` or read_lines raises.
    try {
        int status = read_lines(*socket, line);
        socket->close();
        return status;
    } catch (...) {
        socket->close();
        throw;
    }
}

std::optional<AgentAnswer> ContainerAgent::shell_if_running(const std::string& command, int boot) {
    try {
        auto socket = vm_->connect_if_running(PORT, boot);
        if (!socket) return std::nullopt;
        auto answer = converse(*socket, shell_line(command));
        socket->close();
        return answer;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The Deadline closes the socket after `timeout_ms`, which ends the pending read; the inner catch
// then leaves `output` empty. The lambda holds its own reference to the socket.
std::optional<std::string> ContainerAgent::shell_quietly(const std::string& command, int64_t timeout_ms) {
    try {
        auto socket = vm_->connect_quietly(PORT);
        if (!socket) return std::nullopt;
        std::optional<std::string> output;
        {
            Deadline deadline(timeout_ms, [socket] { socket->close(); });
            try {
                output = converse(*socket, shell_line(command)).output;
            } catch (const std::exception&) {
            }
        }
        socket->close();
        return output;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<AgentAnswer> ContainerAgent::send(const std::string& line, const std::optional<std::string>& input,
                                                int only_in) {
    std::shared_ptr<GuestSocket> socket;
    // A negative `only_in` may start the VM, and a failed connect raises; otherwise a VM not
    // running in that boot gives none.
    if (only_in < 0) {
        socket = vm_->connect(PORT);
    } else {
        socket = vm_->connect_if_running(PORT, only_in);
        if (!socket) return std::nullopt;
    }
    std::optional<std::string_view> data;
    // The view refers to `input`, which outlives the converse call.
    if (input) data = *input;
    try {
        auto answer = converse(*socket, line + "\n", data);
        socket->close();
        return answer;
    } catch (...) {
        socket->close();
        throw;
    }
}

std::optional<std::string> ContainerAgent::read_file(const std::string& path, int only_in) {
    auto answer = send("READ " + path, std::nullopt, only_in);
    // A non-zero status, such as for a missing file, gives none just like a VM that isn't running.
    if (!answer || answer->status != 0) return std::nullopt;
    return std::move(answer->output);
}

std::shared_ptr<AgentStream> ContainerAgent::stream(const std::string& verb, const std::string& name,
                                                    const std::string& path, int rows, int columns,
                                                    const std::string& preparation) {
    std::string line = verb + " " + name + " " + field(path);
    // The tty fields are sent only when both sizes are at least 1; otherwise the process runs
    // without a terminal.
    if (rows >= 1 && columns >= 1) line += " tty " + std::to_string(rows) + " " + std::to_string(columns);
    if (!preparation.empty()) line += " prepare " + field(preparation);
    // The limit applies to the whole line without its "\n", so the check runs before anything is
    // sent.
    if (line.size() > LINE_LIMIT)
        throw DockerError(400, "The container's hosts and resolver files are too large: " + std::to_string(line.size()) +
                                   " bytes where the VM's agent takes " + std::to_string(LINE_LIMIT) + ".");
    return std::make_shared<AgentStream>(open(line + "\n"));
}

void ContainerAgent::resize(int pid, int rows, int columns) {
    if (pid < 1 || rows < 1 || columns < 1) return;
    std::shared_ptr<GuestSocket> socket;
    try {
        socket = vm_->connect(PORT);
    } catch (const std::exception&) {
        return;
    }
    std::string line = "RESIZE " + std::to_string(pid) + " " + std::to_string(rows) + " " +
                       std::to_string(columns) + "\n";
    if (socket->write(line)) {
        char chunk[64];
        // The reply is read to its end and dropped, so the request is complete before the
        // connection closes.
        while (socket->read_into(chunk) > 0) {
        }
    }
    socket->close();
}

std::shared_ptr<GuestSocket> ContainerAgent::open(const std::string& line) {
    auto socket = vm_->connect(PORT);
    if (!socket->write(line)) {
        socket->close();
        hung_up();
    }
    return socket;
}

std::shared_ptr<GuestSocket> ContainerAgent::proxy(int port, const std::optional<std::string>& address) {
    return open("PROXY " + (address ? *address + " " : std::string()) + std::to_string(port) + "\n");
}

bool ContainerAgent::is_proxy_path(std::string_view path) {
    // Only absolute, printable ASCII paths from 0x20 to 0x7E, space included, pass; a control
    // character such as "\n" would end the request line.
    if (path.empty() || path[0] != '/') return false;
    for (char c : path)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

std::shared_ptr<GuestSocket> ContainerAgent::proxy_path(const std::string& path) {
    if (!is_proxy_path(path)) hung_up();
    return open("PROXY " + path + "\n");
}

std::shared_ptr<GuestSocket> ContainerAgent::datagrams(int port, const std::optional<std::string>& address) {
    return open("UDP " + (address ? *address + " " : std::string()) + std::to_string(port) + "\n");
}

void ContainerAgent::remove_in_vm(const std::string& path, const std::optional<std::string>& command) {
    // A true result ends the call with no shell run.
    if (vm_->remove_at_next_start(path)) return;
    try {
        auto answer = shell(command ? *command : "rm -rf " + quote(path));
        if (answer.status == 0) {
            vm_->data_freed();
            return;
        }
    } catch (const std::exception&) {
    }
    // Reached after a non-zero status or any error; its result is not used.
    vm_->remove_at_next_start(path);
}

void ContainerAgent::remove_in_vm_soon(const std::string& path, const std::string& command) {
    if (vm_->remove_at_next_start(path)) return;
    // The path is noted before it is queued, so it is still recorded if the engine ends before the
    // queued command runs; the callback set in the constructor clears the note on success.
    vm_->note_removal(path);
    removals_->add(path, command);
}

}  // namespace Torka::Containers
