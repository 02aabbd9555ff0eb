#pragma once
#include "base/JsonData.h"
#include "exec/ExecSignals.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

class AgentStream;
class DockerContainer;
class HttpConnection;
class HttpRequest;

// What one health check gave: its exit code (-1 when it couldn't start, timed out or
// lost its stream) and its output as text.
struct CheckOutcome {
    int32_t code = -1;
    std::string output;
};

// One more process run in a running container (docker exec). Made by the create
// request with the client's body (`options`); started once, through the agent's EXEC
// request with a process file in the container's bundle folder; its output goes to
// the attached client, or nowhere when detached.
//
// `gate` guards every field below it and the signals; it is never held while talking
// to the agent or writing to the client.
class DockerExec : public std::enable_shared_from_this<DockerExec> {
public:
    DockerExec(std::string id, std::shared_ptr<DockerContainer> container, Json options);

    const std::string& id() const { return id_; }
    const std::shared_ptr<DockerContainer>& container() const { return container_; }
    const Json& options() const { return options_; }
    // The inspect answer.
    Json json();

    bool is_running();
    // Monotonic microseconds at which the process ended; none before.
    std::optional<int64_t> finished_at();

    // Starts the process. Raises 409 "Error: Exec command %s has already run" for a
    // second start, 409 when the container doesn't run, and the errors of the process
    // file and the agent (then the exec can be started again); a user or group that the
    // container doesn't know ends the exec with exit code 126 and raises 500 with the
    // lookup's message. Detached: answers 200 and
    // pumps on a thread "Exec". Attached: hijacks the connection and pumps on this thread
    // until the process ends; returns true when the connection was taken over.
    bool start(bool detach, std::optional<bool> tty, const HttpRequest& request,
               const std::shared_ptr<HttpConnection>& connection);
    // Tells the agent the new size of the process's terminal (nothing without one).
    void resize(int rows, int columns);
    // A signal asked for by a client (the name checked by ExecSignals::name).
    void signal_name(const std::string& name);
    // TERM after `after` seconds and KILL after `after + grace`, each unless sent before.
    void deadline(double after, double grace);

    // The process description the agent's EXEC runs, written to "exec-<id>.json" in the
    // container's bundle folder; returns its path. A user or group the container's
    // files don't know raises UserLookupError.
    std::string process_file(bool tty);

    // One health check (DockerExecCheck.cpp): runs `command` in the container as an exec
    // that nobody sees (in no map, without events), waits at most `timeout` seconds for
    // its exit and then kills its process tree. Never raises.
    static CheckOutcome run(const std::vector<std::string>& command, const std::shared_ptr<DockerContainer>& container,
                            double timeout);

private:
    void send_signal(const std::string& name, int32_t pid);
    void send_after(const std::string& name, double delay);
    void hang_up(int32_t pid);
    void client_left();
    void pump(const std::shared_ptr<AgentStream>& stream, const std::shared_ptr<HttpConnection>& connection, bool raw);
    // Thread "Exec stdin": the client's input to the process until its end or a detach.
    void copy_input(std::shared_ptr<AgentStream> stream, std::shared_ptr<HttpConnection> connection,
                    std::optional<std::string> keys);
    void emit(const std::string& action, const std::map<std::string, std::string>& extra);

    std::string id_;
    std::shared_ptr<DockerContainer> container_;
    Json options_;

    std::mutex gate;
    bool running = false;
    std::optional<int32_t> exit_code_;
    std::optional<int64_t> finished_at_;
    bool has_terminal = false;
    bool has_left = false;
    bool detached = false;
    ExecSignals signals;
};

}  // namespace Torka::Containers
