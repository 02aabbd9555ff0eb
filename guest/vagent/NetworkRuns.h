// NetworkRuns.h
#pragma once
// Container networks in the VM: a RUN's plan applied before the runtime
// starts and taken down when the run ends, the NET changes of a running
// container, and NETDEL.
//
// What a run makes is its own: its network namespace /run/netns/<run> and
// the veth pairs of its endpoints, all gone when the run ends. Bridges are
// shared by every run on their network; they are made by the first plan
// that names them and stay until NETDEL. The agent only ever deletes what it
// made itself, so a plan can't name its way to the VM's own interfaces.
//
// Plans are applied only by the VM's init (or with TORKA_VAGENT_NETWORK=apply,
// for a test inside a namespace of its own): an agent serving on a host
// refuses them rather than change the host's network.

#include <memory>
#include <string>
#include <string_view>

namespace Torka::Containers {

// The network of one RUN. Dropping the handle takes it down: the veth pairs
// and the namespace go, the bridges stay.
class RunNetwork {
public:
    // Applies the bundle's `network` file. None with an empty `failure` when
    // the bundle has none (the container uses the VM's network or another
    // container's); none with the reason in `failure` when the plan is
    // malformed or couldn't be applied, in which case nothing of it is left.
    static std::unique_ptr<RunNetwork> set_up(const std::string& bundle, std::string& failure);
    ~RunNetwork();
    RunNetwork(const RunNetwork&) = delete;
    RunNetwork& operator=(const RunNetwork&) = delete;

    const std::string& run() const { return run_; }

private:
    explicit RunNetwork(std::string run) : run_(std::move(run)) {}
    std::string run_;
};

// Makes the VM's first filter rules (the chains that every bridge's rules go
// into) ahead of the first bridge, in the background of the boot: the first
// container's start then has less to wait for. A failure is logged, and the
// first bridge makes them as it would have.
void prepare_firewall();

// Makes bridges ahead of the first plan that names them, from bridge lines of the
// plan format (separated by ";" or new lines): the network that most containers
// join is then ready before the first of them starts. The interfaces come first;
// a run that joins one while its rules load sets its own namespace up meanwhile
// and waits for them before its process starts. A failure is logged: an interface
// is left to the first plan, rules that didn't load are loaded by the first run.
void prepare_bridges(std::string_view lines);

// NET <run>: the lines after the request line, up to the peer's half close,
// change the network of a running container (a plain answer).
void answer_network_change(int fd, const std::string& run, std::string pending);

// NETDEL <bridge>: removes a bridge that a plan made, with its rules. A
// bridge the agent doesn't hold is already gone: status 0.
void answer_bridge_removal(int fd, const std::string& bridge);

}  // namespace Torka::Containers
