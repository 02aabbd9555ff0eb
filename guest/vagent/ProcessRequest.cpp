// ProcessRequest.cpp
// RUN and EXEC start a process through the OCI runtime and stream it in frames:
//
//   RUN  <id> <bundle folder>  ->  crun run --bundle <folder> --pid-file <f> [--console-socket <s>] <id>
//   EXEC <id> <process file>   ->  crun exec --process <file> --pid-file <f> [--console-socket <s>] <id>
//
// A RUN line may end with "prepare <steps>": the container's root, network files
// and resolver file are made first (RunPreparation.h).
//
// STARTED carries the pid the runtime writes to its pid file (the process in
// the container, as the VM sees it), EXITED the runtime's exit status, which
// is the process's. Without a terminal the runtime hands its standard streams
// to the process, so they are pipes here; with " tty R C" the runtime sends
// the terminal's master end to a console socket, and the terminal's output
// goes out as standard output frames. Standard error frames also carry the
// runtime's own complaints, which is what the engine shows when a process
// could not start (EXITED without STARTED).
#include "AgentRequests.h"
#include "Fd.h"
#include "JsonReader.h"
#include "Log.h"
#include "NetworkRuns.h"
#include "Processes.h"
#include "SeccompCache.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace Torka::Containers {
namespace {

// The terminals of running processes by the pid in their STARTED frame, for
// RESIZE. The handler that owns a terminal removes it before closing it.
std::mutex terminals_gate;
std::map<int, int> terminals;

std::atomic<unsigned long> request_counter{0};

// An EXEC's process file holds one process's arguments and environment: far less than this.
constexpr size_t MAX_PROCESS_FILE_BYTES = 16 << 20;

void set_terminal_size(int fd, int rows, int columns) {
    struct winsize size = {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(fd, TIOCSWINSZ, &size);
}

std::optional<int> read_pid_file(const std::string& path) {
    std::string text;
    if (!read_small_file(path, text, 64)) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.size() > 10) return std::nullopt;
    long long pid = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid < 1 || pid > 2147483647LL) return std::nullopt;
    return static_cast<int>(pid);
}

// Takes the terminal's master end that the runtime sends over the console
// socket: one connection carrying one descriptor.
int receive_terminal(int listener) {
    UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return -1;
    struct timeval timeout = {2, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char data[256];
    struct iovec iov = {data, sizeof data};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(connection.get(), &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    int received = -1;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(header));
        for (size_t i = 0; i < count; i++) {
            if (received < 0) received = fds[i];
            else close(fds[i]);
        }
    }
    return received;
}

UniqueFd listen_unix(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return UniqueFd();
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    if (listen(fd.get(), 4) != 0) return UniqueFd();
    return fd;
}

// Sends frames on the connection. After the first failed write the peer is
// gone: frames are dropped from then on, and the process keeps running (its
// owner stops it through the runtime), its output read and thrown away so it
// never blocks on a full pipe.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    void send(uint8_t type, std::string_view payload) {
        if (!gone_ && !write_all(fd_, frame(type, payload))) gone_ = true;
    }
    void send_number(uint8_t type, int32_t number) {
        if (!gone_ && !write_all(fd_, number_frame(type, number))) gone_ = true;
    }
    bool gone() const { return gone_; }

private:
    int fd_;
    bool gone_ = false;
};

}  // namespace

void answer_process(int fd, const AgentRequest& request, std::string pending) {
    const AgentSettings& settings = agent_settings();
    FrameWriter frames(fd);
    // The bundle's network plan is applied before the runtime starts and
    // taken down however the run ends, before its end is reported.
    std::unique_ptr<RunNetwork> network;
    // A RUN's staged mounts, taken down like its network: before its end is reported, as
    // the container's next start stages the same points.
    StagedMounts staged;
    auto fail = [&](const std::string& message, int status) {
        network.reset();
        staged.release();
        frames.send(FRAME_STDERR, message + "\n");
        frames.send_number(FRAME_EXITED, status);
    };
    bool is_run = request.verb == AgentVerb::RUN;
    unsigned long number = ++request_counter;
    // A RUN's compiled seccomp program: one kept from an earlier start with the same
    // profile, or the one this start compiles, kept for the next.
    std::optional<CompiledFilter> filter;
    if (is_run) {
        // The root, the files and the program are prepared while the network is set up:
        // right after the VM's boot the network waits for its bridge's rules, and a
        // resolver file that takes the VM's own servers for its uplink.
        std::string failure, preparation_failure;
        bool prepared = true;
        auto prepare = [&] {
            // After the preparation: its last step waits for this start's config.json, and
            // the program is added to the text it read.
            FreshFile fresh;
            if (!request.preparation.empty())
                prepared = apply_preparation(request.preparation, preparation_failure, &fresh, &staged);
            std::optional<std::string> config;
            if (fresh.path == request.path + "/config.json") config = std::move(fresh.text);
            filter.emplace(request.path, std::move(config), request.name,
                           settings.run_folder + "/configs/" + std::to_string(number) + ".json");
        };
        std::thread preparing;
        try {
            preparing = std::thread(prepare);
        } catch (const std::system_error&) {
            prepare();  // no thread to spare: one after the other
        }
        network = RunNetwork::set_up(request.path, failure);
        if (preparing.joinable()) preparing.join();
        if (!failure.empty()) {
            fail(failure, 1);
            return;
        }
        if (!prepared) {
            fail("The container couldn't be set up in the VM: " + preparation_failure, 1);
            return;
        }
    }

    std::string pid_file = settings.run_folder + "/pids/" + std::to_string(number) + ".pid";
    std::string console_path = settings.run_folder + "/console/" + std::to_string(number) + ".sock";
    unlink(pid_file.c_str());
    UniqueFd console;
    if (request.tty) {
        console = listen_unix(console_path);
        if (!console) {
            fail("vagent: the console socket " + console_path + " couldn't be made: " + error_text(errno), 126);
            return;
        }
    }

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) { fail("vagent: pipe: " + error_text(errno), 126); return; }
    UniqueFd stdin_read(in_pipe[0]), stdin_write(in_pipe[1]);
    if (pipe2(out_pipe, O_CLOEXEC) != 0) { fail("vagent: pipe: " + error_text(errno), 126); return; }
    UniqueFd stdout_read(out_pipe[0]), stdout_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) { fail("vagent: pipe: " + error_text(errno), 126); return; }
    UniqueFd stderr_read(err_pipe[0]), stderr_write(err_pipe[1]);

    ChildSpec spec;
    spec.argv = {settings.runtime};
    if (is_run) {
        spec.argv.insert(spec.argv.end(), {"run", "--bundle", request.path, "--pid-file", pid_file});
        if (auto config = filter ? filter->config() : std::nullopt)
            spec.argv.insert(spec.argv.end(), {"--config", *config});
    } else {
        spec.argv.insert(spec.argv.end(), {"exec", "--process", request.path, "--pid-file", pid_file});
        // The runtime's exec leaves the process's OOM score as it finds it: the runtime
        // starts with the score the process file asks for, and its process inherits it.
        std::string process;
        if (read_small_file(request.path, process, MAX_PROCESS_FILE_BYTES) && process.size() < MAX_PROCESS_FILE_BYTES)
            if (auto score = find_json_integer(process, {"oomScoreAdj"}, -1000, 1000))
                spec.oom_score_adj = static_cast<int>(*score);
    }
    if (request.tty) spec.argv.insert(spec.argv.end(), {"--console-socket", console_path});
    spec.argv.push_back(request.name);
    spec.stdin_fd = stdin_read.get();
    spec.stdout_fd = stdout_write.get();
    spec.stderr_fd = stderr_write.get();
    std::string error;
    auto child = spawn(spec, error);
    stdin_read.reset();
    stdout_write.reset();
    stderr_write.reset();
    if (!child) {
        if (console) unlink(console_path.c_str());
        fail("vagent: the OCI runtime couldn't start: " + error, 127);
        return;
    }
    set_nonblocking(stdin_write.get(), true);
    set_nonblocking(stdout_read.get(), true);
    set_nonblocking(stderr_read.get(), true);

    int started_pid = 0;
    UniqueFd terminal;
    bool terminal_open = false;  // the terminal still gives output
    bool registered = false;
    auto started_at = std::chrono::steady_clock::time_point();
    // Standard input goes to the terminal once the runtime sent it, else to
    // the pipe; when a terminal was asked for but none came within a second
    // of the start, to the pipe.
    bool stdin_decided = !request.tty;
    bool stdin_ended = false;
    std::string stdin_buffer = std::move(pending);
    std::string buffer(65536, '\0');

    auto register_terminal = [&] {
        if (registered || started_pid <= 0 || !terminal) return;
        std::lock_guard<std::mutex> lock(terminals_gate);
        terminals[started_pid] = terminal.get();
        registered = true;
    };
    auto check_started = [&] {
        if (started_pid > 0) return;
        if (filter) filter->watch();
        if (auto pid = read_pid_file(pid_file)) {
            started_pid = *pid;
            started_at = std::chrono::steady_clock::now();
            frames.send_number(FRAME_STARTED, started_pid);
            if (filter) filter->started(started_pid);
            register_terminal();
        }
    };
    // Passes on what a pipe holds now (everything, with `until_empty`).
    auto pump = [&](UniqueFd& source, uint8_t type, bool until_empty) {
        while (source) {
            long n = read_some(source.get(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                source.reset();
                return;
            }
            frames.send(type, std::string_view(buffer.data(), n));
            if (!until_empty) return;
        }
    };
    // The same for the terminal, which reports EIO once its last user is gone.
    auto pump_terminal = [&](bool until_empty) {
        while (terminal && terminal_open) {
            long n = read_some(terminal.get(), buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                terminal_open = false;  // kept open for RESIZE until the end
                return;
            }
            frames.send(FRAME_STDOUT, std::string_view(buffer.data(), n));
            if (!until_empty) return;
        }
    };
    auto stdin_target = [&]() -> int {
        if (!stdin_decided) return -1;
        if (terminal) return terminal.get();
        return stdin_write ? stdin_write.get() : -1;
    };

    enum Slot { EXIT, OUT, ERR, TERMINAL, CONSOLE, CONNECTION, INPUT, SLOTS };
    bool exited = false;
    while (!exited) {
        struct pollfd slots[SLOTS];
        for (auto& slot : slots) slot = {-1, 0, 0};
        slots[EXIT] = {child->exit_fd(), POLLIN, 0};
        if (stdout_read) slots[OUT] = {stdout_read.get(), POLLIN, 0};
        if (stderr_read) slots[ERR] = {stderr_read.get(), POLLIN, 0};
        if (terminal && terminal_open) slots[TERMINAL] = {terminal.get(), POLLIN, 0};
        if (console) slots[CONSOLE] = {console.get(), POLLIN, 0};
        // The connection is read only when the last bytes were handed on:
        // a process that doesn't read its input slows its writer down.
        if (stdin_decided && !stdin_ended && stdin_buffer.empty() && !frames.gone())
            slots[CONNECTION] = {fd, POLLIN, 0};
        if (stdin_target() >= 0 && !stdin_buffer.empty()) slots[INPUT] = {stdin_target(), POLLOUT, 0};
        int timeout = -1;
        if (started_pid == 0) timeout = 5;  // the pid file has no wake-up of its own
        else if (!stdin_decided) timeout = 100;
        if (poll(slots, SLOTS, timeout) < 0 && errno != EINTR) break;

        if (slots[EXIT].revents) exited = true;
        check_started();
        if (slots[CONSOLE].revents) {
            int received = receive_terminal(console.get());
            console.reset();
            unlink(console_path.c_str());
            if (received >= 0) {
                terminal.reset(received);
                set_nonblocking(terminal.get(), true);
                set_terminal_size(terminal.get(), request.rows, request.columns);
                terminal_open = true;
                stdin_decided = true;
                register_terminal();
            }
        }
        if (!stdin_decided && started_pid > 0 &&
            std::chrono::steady_clock::now() - started_at > std::chrono::seconds(1))
            stdin_decided = true;
        if (slots[OUT].revents) pump(stdout_read, FRAME_STDOUT, false);
        if (slots[ERR].revents) pump(stderr_read, FRAME_STDERR, false);
        if (slots[TERMINAL].revents) pump_terminal(false);
        if (slots[CONNECTION].revents) {
            long n = read_some(fd, buffer.data(), buffer.size());
            if (n > 0) stdin_buffer.append(buffer.data(), n);
            else stdin_ended = true;  // a half close (or the peer left) ends the input
        }
        int target = stdin_target();
        if (target >= 0 && !stdin_buffer.empty()) {
            ssize_t n = write(target, stdin_buffer.data(), stdin_buffer.size());
            if (n > 0) {
                stdin_buffer.erase(0, n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                stdin_buffer.clear();  // the process closed its input
                stdin_ended = true;
            }
        } else if (stdin_decided && target < 0) {
            stdin_buffer.clear();
        }
        // The end of input reaches a pipe by closing it. A terminal has no
        // such thing and stays open.
        if (stdin_decided && stdin_ended && stdin_buffer.empty() && !terminal) stdin_write.reset();
    }

    // The runtime ended: send the output still buffered, then the status.
    check_started();
    pump(stdout_read, FRAME_STDOUT, true);
    pump(stderr_read, FRAME_STDERR, true);
    pump_terminal(true);
    int status = exit_status_of(child->wait());
    network.reset();
    staged.release();
    // The terminal is forgotten before the status goes out: a RESIZE that the engine
    // sends after it saw the exit must find no terminal.
    if (registered) {
        std::lock_guard<std::mutex> lock(terminals_gate);
        terminals.erase(started_pid);
    }
    frames.send_number(FRAME_EXITED, status);
    if (filter) filter->ended(started_pid > 0);
    if (console) unlink(console_path.c_str());
    unlink(pid_file.c_str());
}

void answer_resize(int fd, const AgentRequest& request) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(terminals_gate);
        auto terminal = terminals.find(request.pid);
        if (terminal != terminals.end()) {
            set_terminal_size(terminal->second, request.rows, request.columns);
            found = true;
        }
    }
    if (found) write_all(fd, exit_marker(0));
    else write_all(fd, failure_answer("no terminal for process " + std::to_string(request.pid), 1));
}

}  // namespace Torka::Containers
