/*
 * Runs a docker exec inside a running container through the VM agent. start() checks the
 * container, writes a process file into the bundle with process_file() and opens an agent stream.
 * A detached start then answers and pumps output on its own thread; an attached start hijacks the
 * connection, copies input on another thread and pumps output itself. resize, signal_name,
 * deadline and client_left reach the process through the pid that signals learned from the STARTED
 * frame. The fields under gate are shared by all these threads.
 */
#include "exec/DockerExec.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "base/UniqueFd.h"
#include "containers/Attachment.h"
#include "containers/ContainerOutputRoutes.h"
#include "containers/ContainerStart.h"
#include "containers/DetachKeys.h"
#include "containers/DockerContainer.h"
#include "containers/OciSpec.h"
#include "engine/EngineServices.h"
#include "engine/Paths.h"
#include "exec/ExecProcess.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"
#include "networks/Endpoint.h"
#include "vm/ContainerAgent.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// What the pump keeps of standard error to explain a process that could not start.
constexpr size_t TAIL_LIMIT = 2048;

// The bundle folder and its missing parents, private to the engine's user.
void make_private_folder(const std::string& path) {
    // The search starts at index 1, so the leading slash of an absolute path makes no empty
    // prefix. "/a", then "/a/b", then the whole path are each made with 0700, and a folder that
    // already exists is kept without a mode change.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error(part + " couldn't be made: " + std::strerror(errno));
        if (slash == std::string::npos) break;
    }
}

// A start's config.json holds the container's whole seccomp profile, yet far less than this.
constexpr off_t START_CONFIG_LIMIT = 16 << 20;

// The text of a file the engine wrote, read only when it is a regular file within the limit.
std::optional<std::string> read_bounded(const std::string& path, off_t limit) {
    // O_NOFOLLOW refuses a symbolic link as the last component. fstat then checks the very
    // descriptor that is read, not the path again.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > limit)
        return std::nullopt;
    std::string text(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t got = ::read(fd.get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // An error, or an end of file before the recorded size, gives none rather than a partial
        // text.
        if (got <= 0) return std::nullopt;
        done += static_cast<size_t>(got);
    }
    return text;
}

// The process object the container's main process runs with: the one in the config.json
// of its running start, in the single "run-*" folder of its bundle. Raises 500 when it
// can't be read, so that no exec runs with less confinement than its container.
Json container_process(const std::string& bundle) {
    std::vector<std::string> configs;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(bundle, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        if (entry->path().filename().string().starts_with("run-"))
            configs.push_back(join_path(entry->path().string(), "config.json"));
    const std::string failure = "The container's process settings couldn't be read: ";
    // The process is taken only when there is exactly one start folder; both zero and several give
    // 500. A listing error stops the loop and usually ends here with none found.
    if (configs.size() != 1) throw DockerError(500, failure + "no single start folder in " + bundle);
    auto text = read_bounded(configs.front(), START_CONFIG_LIMIT);
    if (!text) throw DockerError(500, failure + configs.front() + " can't be read");
    try {
        // A runtime_error from parsing the start's settings becomes a 500 that carries its reason.
        return ExecProcess::started_process(*text);
    } catch (const std::runtime_error& problem) {
        throw DockerError(500, failure + problem.what());
    }
}

// The refusal of a start or create in a container that can't take a new process.
void check_running(DockerContainer& container) {
    // Each state that can't take a new process gets its own 409 text, so the client learns whether
    // to unpause, to wait, or to start the container.
    switch (container.current_state()) {
        case DockerContainerState::RUNNING: return;
        case DockerContainerState::PAUSED:
            throw DockerError(409, "Container " + container.id() + " is paused, unpause the container before exec");
        case DockerContainerState::RESTARTING:
            throw DockerError(409, "Container " + container.id() + " is restarting, wait until the container is running");
        default: throw DockerError(409, "Container " + container.id() + " is not running");
    }
}

}  // namespace

DockerExec::DockerExec(std::string id, std::shared_ptr<DockerContainer> container, Json options)
    : id_(std::move(id)), container_(std::move(container)), options_(std::move(options)) {}

Json DockerExec::json() {
    std::lock_guard lock(gate);
    return ExecProcess::inspect(id_, running, exit_code_, container_->id(), options_, signals.pid());
}

bool DockerExec::is_running() {
    std::lock_guard lock(gate);
    return running;
}

std::optional<int64_t> DockerExec::finished_at() {
    std::lock_guard lock(gate);
    return finished_at_;
}

void DockerExec::emit(const std::string& action, const std::map<std::string, std::string>& extra) {
    auto attributes = container_->event_attributes();
    attributes["execID"] = id_;
    for (auto& [key, value] : extra) attributes[key] = value;
    container_->engine().emit("container", action, container_->id(), attributes);
}

std::string DockerExec::process_file(bool tty) {
    auto& engine = container_->engine();
    auto image = engine.images() ? engine.images()->lookup(container_->image_id()) : nullptr;
    if (!image) throw DockerError(404, "No such image: " + container_->image());
    Json config = container_->config();
    Json host_config = container_->host_config();
    Json image_config = image->config();

    // The container's own terminal setting says nothing about this process's.
    Json plain_config = config;
    if (plain_config.is_object()) plain_config.erase("Tty");
    std::vector<std::string> leading;
    // The terminal variable comes first among the leading variables, ahead of the link variables.
    // merge_environment then combines the result with the exec's own Env.
    if (tty) leading.push_back("TERM=xterm");
    // The legacy link variables of the main process, from the links as they stand now.
    std::vector<Endpoint> endpoints;
    for (auto& endpoint : container_->current_endpoints()) endpoints.push_back(*endpoint);
    auto links = container_->link_environment(endpoints);
    leading.insert(leading.end(), links.begin(), links.end());
    auto env = ExecProcess::merge_environment(
        environment(plain_config, image_config, container_->hostname(), leading),
        ExecProcess::strict_strings(options_, "Env"));

    std::string user = ExecProcess::user_text(options_, config, image_config);
    auto groups = group_add_entries(host_config);
    std::string passwd, group;
    // The container's passwd and group files are read through the agent only when needs_user_files
    // asks for them. Otherwise both stay "" for resolve_user.
    if (ExecProcess::needs_user_files(user, groups)) {
        std::string output = engine.agent()->run(ExecProcess::user_files_command(container_->rootfs()),
                                                 "The container's users couldn't be read");
        auto printed = ContainerStart::read_output(output, {});
        passwd = printed.passwd.value_or("");
        group = printed.group.value_or("");
    }
    ExecProcess::ProcessInput input;
    input.user = resolve_user(user, groups, passwd, group);
    input.tty = tty;
    input.args = ExecProcess::strict_strings(options_, "Cmd");
    input.env = std::move(env);
    input.cwd = ExecProcess::working_directory(options_, config, image_config);
    // A Privileged exec gets every capability; any other exec gets the capabilities from the
    // container's host config.
    if (JsonData::bool_of(options_, "Privileged", false))
        input.capabilities.assign(ALL_CAPABILITIES.begin(), ALL_CAPABILITIES.end());
    else
        input.capabilities = get_capabilities(host_config);

    std::string folder = container_->bundle();
    // The container's start settings are read before any folder or file is written. A container
    // whose settings can't be read gets a 500 and leaves no exec file behind.
    input.container_process = container_process(folder);
    make_private_folder(folder);
    std::string path = join_path(folder, "exec-" + id_ + ".json");
    // The file is replaced in one step, so the agent never sees it half-written. Its path goes to
    // the stream call, and the file is removed once the process ends.
    JsonData::write_atomically(path, ExecProcess::process_object(input));
    return path;
}

bool DockerExec::start(bool detach, std::optional<bool> tty_flag, const HttpRequest& request,
                       const std::shared_ptr<HttpConnection>& connection) {
    {
        std::lock_guard lock(gate);
        // An exec runs only once. Being marked running, or having an exit code (including 126 from
        // a failed user lookup), makes any later start a 409.
        if (running || exit_code_) throw DockerError(409, "Error: Exec command " + id_ + " has already run");
        // Set under the lock before the slow work, so a concurrent start already sees it and
        // fails.
        running = true;
    }
    auto back_to_created = [&] {
        std::lock_guard lock(gate);
        running = false;
    };
    std::string path;
    bool tty = ExecProcess::wants_terminal(options_, tty_flag);
    auto [rows, columns] = ExecProcess::console_size(options_, tty);
    std::shared_ptr<AgentStream> stream;
    try {
        check_running(*container_);
        path = process_file(tty);
        {
            std::lock_guard lock(gate);
            has_terminal = tty;
        }
        stream = container_->engine().agent()->stream("EXEC", container_->id(), path, rows, columns);
    } catch (const UserLookupError& error) {
        // The process can never start as asked: the exec ends as a process that could
        // not be run, so a client reading its exit code sees the failure.
        {
            std::lock_guard lock(gate);
            running = false;
            // The user lookup fails before the file is written, so there is nothing to remove.
            // Unlike other failures, the exec is not put back to created.
            exit_code_ = 126;
            finished_at_ = monotonic_us();
        }
        throw DockerError(500, error.what());
    } catch (...) {
        // Any other failure removes the process file, if one was written, and clears running, so
        // the same exec can be started again.
        if (!path.empty()) ::unlink(path.c_str());
        back_to_created();
        throw;
    }
    bool raw = ExecProcess::is_raw(options_, tty_flag);
    emit("exec_start: " + join(ExecProcess::strict_strings(options_, "Cmd"), " "), {});

    auto self = shared_from_this();
    if (detach) {
        // Nobody will write to a detached process: its input ends now.
        stream->close_stdin();
        connection->respond(200, "", "application/json");
        // The thread keeps its own copies of self, stream and path, so the exec and its file
        // outlive the request. Returning false says the connection was only answered.
        detached_thread("Exec", [self, stream, raw, path] {
            self->pump(stream, nullptr, raw);
            ::unlink(path.c_str());
        });
        return false;
    }

    // The hijack picks raw or multiplexed framing to match what pump will write.
    connection->hijack(request.wants_upgrade(),
                       raw ? ContainerOutputRoutes::RAW_STREAM : ContainerOutputRoutes::MULTIPLEXED_STREAM);
    if (JsonData::bool_of(options_, "AttachStdin", false)) {
        std::optional<std::string> keys;
        auto member = options_.find("DetachKeys");
        // Both spellings are accepted; a missing or null DetachKeys falls back to detachKeys. A
        // value that isn't a string leaves DetachKeys with its defaults.
        if (member == options_.end() || member->is_null()) member = options_.find("detachKeys");
        if (member != options_.end() && member->is_string()) keys = member->get<std::string>();
        // Input is copied on its own thread while this thread pumps output, so neither direction
        // waits on the other.
        detached_thread("Exec stdin", [self, stream, connection, keys] { self->copy_input(stream, connection, keys); });
    } else {
        stream->close_stdin();
    }
    pump(stream, connection, raw);
    ::unlink(path.c_str());
    // The stream is ended only after pump has recorded the exit code. Returning true says the
    // connection was taken over.
    connection->end_stream();
    return true;
}

void DockerExec::copy_input(std::shared_ptr<AgentStream> stream, std::shared_ptr<HttpConnection> connection,
                            std::optional<std::string> keys_text) {
    DetachKeys keys(keys_text);
    while (true) {
        auto piece = connection->read(65536);
        if (!piece) {
            // The end of the input is no hang-up, even with a terminal: a docker CLI
            // that detaches with its keys ends the connection without sending them,
            // and its process must keep running. A client that really went away is
            // noticed at the next output, whose write fails.
            stream->close_stdin();
            return;
        }
        auto filtered = keys.filter(*piece);
        // A failed write to the process's input closes that input and stops copying; output keeps
        // flowing.
        if (!filtered.data.empty() && !stream->write_stdin(filtered.data)) {
            stream->close_stdin();
            return;
        }
        // Detaching marks the exec, which keeps client_left and the STARTED frame from hanging up
        // the process. Ending the stream lets the client go while the process runs on.
        if (filtered.detached) {
            {
                std::lock_guard lock(gate);
                detached = true;
            }
            connection->end_stream();
            return;
        }
    }
}

void DockerExec::pump(const std::shared_ptr<AgentStream>& stream, const std::shared_ptr<HttpConnection>& connection,
                      bool raw) {
    // Both default to true when the option is absent.
    bool out = JsonData::bool_of(options_, "AttachStdout", true);
    bool err = JsonData::bool_of(options_, "AttachStderr", true);
    std::string tail;
    std::optional<int32_t> status;
    // A detached exec has no connection, so its output is dropped. A failed write counts as the
    // client leaving.
    auto write = [&](const std::string& data, uint8_t number) {
        if (!connection) return;
        bool written = raw ? connection->write(data) : connection->write(Attachment::frame(data, number));
        if (!written) client_left();
    };
    while (auto frame = stream->next()) {
        if (frame->kind == AgentFrameKind::STARTED) {
            std::optional<std::string> pending;
            bool hang = false;
            {
                std::lock_guard lock(gate);
                // started records the pid and may return a signal asked for before the pid was
                // known. That signal is sent from its own thread, so the pump keeps reading
                // frames.
                pending = signals.started(frame->number);
                // A client that left before the process started, without detaching by its keys,
                // gets the process hung up as soon as its pid is known.
                hang = has_left && !detached;
            }
            if (hang) hang_up(frame->number);
            if (pending) {
                auto self = shared_from_this();
                detached_thread("Exec signal", [self, name = *pending, pid = frame->number] {
                    self->send_signal(name, pid);
                });
            }
        } else if (frame->kind == AgentFrameKind::STDOUT) {
            if (out) write(frame->data, 1);
        } else if (frame->kind == AgentFrameKind::STDERR) {
            if (err) write(frame->data, 2);
            // Standard error is kept whether or not it is attached: only the last 2048 bytes stay,
            // for exit_code to explain a process that couldn't start.
            tail += frame->data;
            if (tail.size() > TAIL_LIMIT) tail.erase(0, tail.size() - TAIL_LIMIT);
        } else if (frame->kind == AgentFrameKind::EXITED) {
            status = frame->number;
            // EXITED ends the loop. A stream that ends without one leaves status empty for
            // exit_code to interpret.
            break;
        }
    }
    stream->close();
    int32_t code = ExecProcess::exit_code(status, text_of(tail));
    {
        std::lock_guard lock(gate);
        // running, the exit code and the finish time change together under the lock, so json()
        // never shows a finished exec without its code.
        running = false;
        exit_code_ = code;
        finished_at_ = monotonic_us();
    }
    emit("exec_die", {{"exitCode", std::to_string(code)}});
}

void DockerExec::resize(int rows, int columns) {
    int32_t pid;
    {
        std::lock_guard lock(gate);
        // Only a running exec with a terminal is resized, and a pid below 1 means the process
        // hasn't started yet.
        if (!running || !has_terminal) return;
        pid = signals.pid();
    }
    if (pid >= 1) container_->engine().agent()->resize(pid, rows, columns);
}

void DockerExec::signal_name(const std::string& name) {
    std::optional<int32_t> pid;
    {
        std::lock_guard lock(gate);
        // ask decides under the lock and returns a pid only when the signal is to go now. The
        // signal itself is sent after the lock is released.
        pid = signals.ask(name, running, id_);
    }
    if (pid) send_signal(name, *pid);
}

void DockerExec::deadline(double after, double grace) {
    {
        std::lock_guard lock(gate);
        if (!running) throw DockerError(409, "Exec " + id_ + " is not running");
    }
    // For example, after 10 and grace 5 send TERM at 10 s and KILL at 15 s, each from its own
    // thread.
    send_after("TERM", after);
    send_after("KILL", after + grace);
}

void DockerExec::send_signal(const std::string& name, int32_t pid) {
    container_->engine().agent()->shell_if_running(ExecSignals::command(name, pid), -1);
}

void DockerExec::send_after(const std::string& name, double delay) {
    auto self = shared_from_this();
    detached_thread("Exec deadline", [self, name, delay] {
        // The delay is rounded to microseconds: 1.5 s becomes 1500000.
        sleep_us(static_cast<int64_t>(std::llround(delay * 1e6)));
        std::optional<int32_t> pid;
        {
            std::lock_guard lock(self->gate);
            // due is asked with the state as it stands after the sleep, so the signal depends on
            // whether the exec is still running then.
            pid = self->signals.due(name, self->running);
        }
        if (pid) self->send_signal(name, *pid);
    });
}

void DockerExec::hang_up(int32_t pid) {
    auto self = shared_from_this();
    detached_thread("Exec hang-up", [self, pid] {
        // The hang-up runs on its own thread, and any error output from kill is discarded.
        self->container_->engine().agent()->shell_if_running("kill -HUP " + std::to_string(pid) + " 2>/dev/null", -1);
    });
}

void DockerExec::client_left() {
    int32_t pid;
    {
        std::lock_guard lock(gate);
        // A hang-up happens at most once, and never for a detached or ended exec. has_left is set
        // even before the pid is known, so the STARTED frame can send the hang-up later.
        if (!running || has_left || detached) return;
        has_left = true;
        pid = signals.pid();
    }
    if (pid >= 1) hang_up(pid);
}

}  // namespace Torka::Containers
