// NetworkRuns.cpp
#include "NetworkRuns.h"

#include "AgentProtocol.h"
#include "DnsService.h"
#include "Fd.h"
#include "Log.h"
#include "NetworkCommands.h"
#include "NetworkLinks.h"
#include "NetworkPlan.h"
#include "PortRelays.h"
#include "Processes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Torka::Containers {
namespace {

const std::string FAILURE_PREFIX = "The container's network couldn't be set up in the VM: ";

// What one run made, so that its end takes exactly that away.
struct RunState {
    std::mutex gate;  // serialises the set-up, changes and end of this run
    bool namespace_made = false;
    bool ended = false;
    UniqueFd handle;                      // the run's namespace, while it exists
    std::optional<LinkSocket> inside;     // a socket acting inside it
    std::vector<PlanEndpoint> endpoints;  // whose veth pairs exist
    std::optional<std::string> dns;
    std::vector<PlanPort> ports;
};

// A RunState's gate is taken before bridges_gate. runs_gate is held only to
// look up, add or drop an entry, never while waiting for another lock.
std::mutex runs_gate;  // over `runs`
std::map<std::string, std::shared_ptr<RunState>> runs;

// bridges_gate is taken before rules_gate.
std::mutex bridges_gate;  // over `bridges` and `rules_pending`; held while a bridge is made or removed
std::map<std::string, PlanBridge> bridges;  // the bridges this agent made, by name
// Bridges made at boot whose rules are loading (false) or failed to load (true): a run
// joins them at once and waits for their rules before its process starts.
std::map<std::string, bool> rules_pending;
std::condition_variable rules_changed;  // an entry of rules_pending was settled
std::mutex rules_gate;                  // over `firewall_ready`; held while rules are loaded
bool firewall_ready = false;            // the chains exist and FORWARD jumps to them

bool applies_plans() {
    static const bool applies = [] {
        const char* mode = getenv("TORKA_VAGENT_NETWORK");
        return getpid() == 1 || (mode && std::string(mode) == "apply");
    }();
    return applies;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a command to its end, with `input` (at most a pipe's buffer, 64 KiB) as
// its standard input. False with what it said (or its status) in `failure`
// when it didn't succeed.
bool run_command(const Command& command, std::string& failure, const std::string& input = "") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failure = command_text(command) + ": pipe: " + error_text(errno);
        return false;
    }
    UniqueFd output(fds[0]), output_end(fds[1]);
    UniqueFd input_read;
    if (!input.empty()) {
        int in[2];
        if (input.size() > 65536 || pipe2(in, O_CLOEXEC) != 0) {
            failure = command_text(command) + ": no pipe for its input";
            return false;
        }
        input_read.reset(in[0]);
        UniqueFd input_write(in[1]);
        if (!write_all(input_write.get(), input)) {
            failure = command_text(command) + ": its input couldn't be written: " + error_text(errno);
            return false;
        }
    }
    ChildSpec spec;
    spec.argv = command;
    spec.stdin_fd = input_read ? input_read.get() : -1;
    spec.stderr_fd = output_end.get();
    std::string error;
    auto child = spawn(spec, error);
    output_end.reset();
    input_read.reset();
    if (!child) {
        failure = command_text(command) + ": " + error;
        return false;
    }
    std::string said;
    char buffer[4096];
    long n;
    while ((n = read_some(output.get(), buffer, sizeof buffer)) > 0)
        if (said.size() < 2000) said.append(buffer, n);
    int status = exit_status_of(child->wait());
    if (status == 0) return true;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    failure = command_text(command) + ": " + (said.empty() ? "status " + std::to_string(status) : printable(said, 400));
    return false;
}

// Runs commands in order until one fails.
bool run_commands(const std::vector<Command>& commands, std::string& failure) {
    for (const auto& command : commands)
        if (!run_command(command, failure)) return false;
    return true;
}

// Runs a command whose failure only goes to the log (taking things down).
void run_logged(const Command& command) {
    std::string failure;
    if (!run_command(command, failure)) log_line("%s", failure.c_str());
}

// A kernel setting under /proc/sys, when the kernel has it.
void write_setting(const char* path, const char* value) {
    if (!exists(path)) return;
    UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || !write_all(fd.get(), value)) log_line("%s couldn't be set: %s", path, error_text(errno).c_str());
}

// Bridged traffic must meet the rules, and routed traffic must flow. Caller
// holds rules_gate.
void firewall_made() {
    write_setting("/proc/sys/net/bridge/bridge-nf-call-iptables", "1");
    write_setting("/proc/sys/net/ipv4/ip_forward", "1");
    firewall_ready = true;
}

// The chains every bridge's rules go into, with FORWARD's jumps to them
// (inbound first). Caller holds rules_gate.
bool ensure_firewall(std::string& failure) {
    if (firewall_ready) return true;
    for (const char* chain : {INBOUND_CHAIN, OUTBOUND_CHAIN}) {
        std::string ignored;
        if (!run_command({IPTABLES_PROGRAM, "-N", chain}, ignored) &&
            !run_command({IPTABLES_PROGRAM, "-n", "-L", chain}, failure))
            return false;
    }
    std::string missing;
    if (!run_command({IPTABLES_PROGRAM, "-C", "FORWARD", "-j", INBOUND_CHAIN}, missing) ||
        !run_command({IPTABLES_PROGRAM, "-C", "FORWARD", "-j", OUTBOUND_CHAIN}, missing)) {
        for (const char* chain : {INBOUND_CHAIN, OUTBOUND_CHAIN}) {
            std::string ignored;
            while (run_command({IPTABLES_PROGRAM, "-D", "FORWARD", "-j", chain}, ignored)) {
            }
        }
        if (!run_command({IPTABLES_PROGRAM, "-I", "FORWARD", "1", "-j", OUTBOUND_CHAIN}, failure) ||
            !run_command({IPTABLES_PROGRAM, "-I", "FORWARD", "1", "-j", INBOUND_CHAIN}, failure))
            return false;
    }
    firewall_made();
    return true;
}

// The bridge's rules, with the VM's first rules when they aren't there yet, in one
// restore run; command by command when that fails (the chains were made by an
// earlier agent, say).
bool add_bridge_rules(const PlanBridge& bridge, std::string& failure) {
    std::lock_guard<std::mutex> lock(rules_gate);
    std::vector<Command> rules = firewall_ready ? std::vector<Command>() : firewall_rules();
    for (auto& rule : bridge_rules(bridge, true)) rules.push_back(rule);
    std::string ignored;
    if (auto input = restore_input(rules);
        input && run_command({IPTABLES_RESTORE_PROGRAM, "--noflush"}, ignored, *input)) {
        if (!firewall_ready) firewall_made();
        return true;
    }
    // A table the run did commit keeps its rules: they go first, so none is doubled.
    for (const auto& rule : bridge_rules(bridge, false)) run_command(rule, ignored);
    return ensure_firewall(failure) && run_commands(bridge_rules(bridge, true), failure);
}

}  // namespace

void prepare_firewall() {
    if (!applies_plans()) return;
    std::lock_guard<std::mutex> lock(rules_gate);
    if (firewall_ready) return;
    std::string failure;
    auto input = restore_input(firewall_rules());
    if (input && run_command({IPTABLES_RESTORE_PROGRAM, "--noflush"}, failure, *input)) firewall_made();
    else log_line("the VM's first filter rules are left to its first bridge: %s", failure.c_str());
}

namespace {

// Takes a bridge that couldn't be finished away again. Caller holds bridges_gate.
void drop_bridge(LinkSocket& links, const PlanBridge& bridge) {
    std::string ignored;
    {
        std::lock_guard<std::mutex> lock(rules_gate);
        for (const auto& rule : bridge_rules(bridge, false)) run_command(rule, ignored);
    }
    links.delete_link(bridge.name, ignored);
}

// Makes a bridge's interface, with its address, up. Caller holds bridges_gate.
bool make_bridge_link(LinkSocket& links, const PlanBridge& bridge, std::string& failure) {
    if (links.index_of(bridge.name)) {
        failure = "the interface " + bridge.name + " exists already and isn't one of the agent's bridges";
        return false;
    }
    if (!links.add_bridge(bridge.name, bridge.mac, bridge.mtu, failure)) return false;
    if (!links.add_address(bridge.name, bridge.address, failure) || !links.set_up(bridge.name, failure)) {
        std::string ignored;
        links.delete_link(bridge.name, ignored);
        return false;
    }
    return true;
}

// Makes the plan's bridges that don't exist yet, and checks that every
// endpoint's bridge is one of the agent's.
bool ensure_bridges(LinkSocket& links, const NetworkPlan& plan, std::string& failure) {
    std::lock_guard<std::mutex> lock(bridges_gate);
    for (const auto& bridge : plan.bridges) {
        if (bridges.count(bridge.name)) continue;
        if (!make_bridge_link(links, bridge, failure)) return false;
        if (!add_bridge_rules(bridge, failure)) {
            drop_bridge(links, bridge);
            return false;
        }
        bridges[bridge.name] = bridge;
        log_line("bridge %s made for %s", bridge.name.c_str(), bridge.subnet.c_str());
    }
    for (const auto& endpoint : plan.endpoints) {
        if (!bridges.count(endpoint.bridge)) {
            failure = "the endpoint " + endpoint.host_veth + " names the bridge " + endpoint.bridge +
                      ", which no plan made";
            return false;
        }
    }
    return true;
}

}  // namespace

void prepare_bridges(std::string_view lines) {
    if (!applies_plans() || lines.empty()) return;
    std::string text(lines);
    for (auto& c : text)
        if (c == ';') c = '\n';
    PlanParse parse = parse_network_plan(text, PlanKind::CHANGE);
    std::string failure;
    if (!parse.plan) {
        log_line("the bridges of the boot options are left to the first plans: %s", parse.error.c_str());
        return;
    }
    auto links = LinkSocket::open(failure);
    if (!links) {
        log_line("the bridges of the boot options are left to the first plans: %s", failure.c_str());
        return;
    }
    // The interfaces first, under the gate; their rules after it, so that a run that
    // comes meanwhile sets its namespace and veth pairs up and waits only for them.
    std::vector<PlanBridge> made;
    {
        std::lock_guard<std::mutex> lock(bridges_gate);
        for (const auto& bridge : parse.plan->bridges) {
            if (bridges.count(bridge.name)) continue;
            if (!make_bridge_link(*links, bridge, failure)) {
                log_line("the bridge %s of the boot options is left to the first plan: %s", bridge.name.c_str(),
                         failure.c_str());
                continue;
            }
            bridges[bridge.name] = bridge;
            rules_pending[bridge.name] = false;
            made.push_back(bridge);
        }
    }
    for (const auto& bridge : made) {
        bool loaded = add_bridge_rules(bridge, failure);
        {
            std::lock_guard<std::mutex> lock(bridges_gate);
            if (loaded) rules_pending.erase(bridge.name);
            else rules_pending[bridge.name] = true;
        }
        rules_changed.notify_all();
        if (loaded) log_line("bridge %s made for %s", bridge.name.c_str(), bridge.subnet.c_str());
        else log_line("the rules of the bridge %s are left to its first run: %s", bridge.name.c_str(), failure.c_str());
    }
}

namespace {

// Makes an endpoint's veth pair, recorded in the state as soon as it exists:
// the container's end is made in the run's namespace under its own name,
// MAC and MTU (so it never meets the VM's interfaces), the host end joins
// the bridge.
bool add_endpoint(LinkSocket& links, RunState& state, const PlanEndpoint& endpoint, std::string& failure) {
    if (!links.add_veth(endpoint.host_veth, endpoint.interface_name, endpoint.mac, endpoint.mtu, state.handle.get(),
                        failure))
        return false;
    state.endpoints.push_back(endpoint);
    return links.attach_up(endpoint.host_veth, endpoint.bridge, failure) &&
           state.inside->add_address(endpoint.interface_name, endpoint.address, failure) &&
           state.inside->set_up(endpoint.interface_name, failure);
}

// Takes away what the run made. Caller holds the state's gate.
void take_down(const std::string& run, RunState& state) {
    close_port_relays(run);
    close_dns_service(run);
    std::string failure;
    if (auto links = LinkSocket::open(failure)) {
        // Deleting one end of a veth pair deletes both, at once; the namespace
        // alone would take its ends with it only once its last user is gone.
        for (const auto& endpoint : state.endpoints)
            if (!links->delete_link(endpoint.host_veth, failure)) log_line("network of %s: %s", run.c_str(), failure.c_str());
    } else if (!state.endpoints.empty()) {
        log_line("network of %s: %s", run.c_str(), failure.c_str());
    }
    state.endpoints.clear();
    state.inside.reset();
    state.handle.reset();
    if (state.namespace_made && !remove_namespace(run, failure))
        log_line("network of %s: %s", run.c_str(), failure.c_str());
    state.namespace_made = false;
    state.ended = true;
    std::lock_guard<std::mutex> lock(runs_gate);
    auto found = runs.find(run);
    if (found != runs.end() && found->second.get() == &state) runs.erase(found);
}

// Waits while a boot thread loads the bridge's rules. Caller holds bridges_gate in `lock`.
void wait_until_settled(std::unique_lock<std::mutex>& lock, const std::string& bridge) {
    rules_changed.wait(lock, [&] {
        auto pending = rules_pending.find(bridge);
        return pending == rules_pending.end() || pending->second;
    });
}

// Waits until the rules of the bridges that the plan's endpoints join are loaded,
// loading those that failed at boot once more: no process runs on a bridge without
// its rules.
bool wait_for_rules(const NetworkPlan& plan, std::string& failure) {
    std::unique_lock<std::mutex> lock(bridges_gate);
    for (const auto& endpoint : plan.endpoints) {
        wait_until_settled(lock, endpoint.bridge);
        auto found = rules_pending.find(endpoint.bridge);
        if (found == rules_pending.end()) continue;
        auto bridge = bridges.find(endpoint.bridge);
        if (bridge == bridges.end() || !add_bridge_rules(bridge->second, failure)) return false;
        rules_pending.erase(found);
    }
    return true;
}

bool apply(const NetworkPlan& plan, RunState& state, std::string& failure) {
    auto links = LinkSocket::open(failure);
    if (!links || !ensure_bridges(*links, plan, failure)) return false;
    auto made = make_namespace(plan.run, failure);
    if (!made) return false;
    state.namespace_made = true;
    state.handle = std::move(made->handle);
    state.inside = std::move(made->links);
    if (!state.inside->set_up("lo", failure)) return false;
    for (const auto& endpoint : plan.endpoints)
        if (!add_endpoint(*links, state, endpoint, failure)) return false;
    if (plan.route && !state.inside->replace_default_route(*plan.route, failure)) return false;
    if (!wait_for_rules(plan, failure)) return false;
    if (plan.dns && !open_dns_service(plan.run, state.handle.get(), *plan.dns, failure)) return false;
    state.dns = plan.dns;
    state.ports = plan.ports;
    // Last, once nothing can fail the run any more: a port left out is only logged.
    open_port_relays(plan.run, state.ports);
    return true;
}

std::string change(const std::string& run, const NetworkPlan& plan) {
    std::shared_ptr<RunState> state;
    {
        std::lock_guard<std::mutex> lock(runs_gate);
        auto found = runs.find(run);
        if (found != runs.end()) state = found->second;
    }
    if (!state) return "no container network of the run " + run + " is set up";
    std::lock_guard<std::mutex> lock(state->gate);
    if (state->ended) return "no container network of the run " + run + " is set up";
    std::string failure;
    auto links = LinkSocket::open(failure);
    if (!links) return failure;
    for (const auto& host_veth : plan.removed) {
        auto found = std::find_if(state->endpoints.begin(), state->endpoints.end(),
                                  [&](const PlanEndpoint& endpoint) { return endpoint.host_veth == host_veth; });
        if (found == state->endpoints.end()) return host_veth + " isn't an endpoint of the run " + run;
        if (!links->delete_link(host_veth, failure)) return failure;
        state->endpoints.erase(found);
    }
    if (!ensure_bridges(*links, plan, failure) || !wait_for_rules(plan, failure)) return failure;
    for (const auto& endpoint : plan.endpoints)
        if (!add_endpoint(*links, *state, endpoint, failure)) return failure;
    if (plan.route && !state->inside->replace_default_route(*plan.route, failure)) return failure;
    if (plan.no_route && !state->inside->delete_default_route(failure)) return failure;
    if (plan.dns) {
        // The container's first user network: from now on it asks the name service.
        if (!open_dns_service(run, state->handle.get(), *plan.dns, failure)) return failure;
        state->dns = plan.dns;
    }
    return "";
}

}  // namespace

std::unique_ptr<RunNetwork> RunNetwork::set_up(const std::string& bundle, std::string& failure) {
    failure.clear();
    // Each start's bundle folder is new, so the share can't show the VM an older plan.
    std::string path = bundle + "/network";
    if (!exists(path)) return nullptr;
    std::string text;
    if (!read_small_file(path, text, PLAN_MAX_BYTES + 1)) {
        failure = FAILURE_PREFIX + path + ": " + error_text(errno);
        return nullptr;
    }
    PlanParse parse = parse_network_plan(text, PlanKind::BUNDLE);
    if (!parse.plan) {
        failure = FAILURE_PREFIX + parse.error;
        return nullptr;
    }
    const NetworkPlan& plan = *parse.plan;
    if (!applies_plans()) {
        failure = FAILURE_PREFIX + "this agent applies network plans only as the VM's init.";
        return nullptr;
    }

    auto state = std::make_shared<RunState>();
    std::unique_lock<std::mutex> run_lock(state->gate);
    {
        std::lock_guard<std::mutex> lock(runs_gate);
        if (!runs.emplace(plan.run, state).second) {
            failure = FAILURE_PREFIX + "the run " + plan.run + " has its network already";
            return nullptr;
        }
    }
    std::string reason;
    if (!apply(plan, *state, reason)) {
        log_line("network of %s: %s", plan.run.c_str(), reason.c_str());
        take_down(plan.run, *state);
        failure = FAILURE_PREFIX + reason;
        return nullptr;
    }
    return std::unique_ptr<RunNetwork>(new RunNetwork(plan.run));
}

RunNetwork::~RunNetwork() {
    std::shared_ptr<RunState> state;
    {
        std::lock_guard<std::mutex> lock(runs_gate);
        auto found = runs.find(run_);
        if (found != runs.end()) state = found->second;
    }
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->gate);
    if (!state->ended) take_down(run_, *state);
}

void answer_network_change(int fd, const std::string& run, std::string pending) {
    std::string text = std::move(pending);
    char buffer[16384];
    while (text.size() <= PLAN_MAX_BYTES) {
        long n = read_some(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, n);
    }
    if (!is_run_name(run)) {
        write_all(fd, failure_answer("bad run name \"" + printable(run, 80) + "\"", 1));
        return;
    }
    PlanParse parse = parse_network_plan(text, PlanKind::CHANGE);
    if (!parse.plan) {
        write_all(fd, failure_answer("The container's network couldn't be changed: " + parse.error, 1));
        return;
    }
    std::string failure = change(run, *parse.plan);
    if (!failure.empty()) {
        log_line("network change of %s: %s", run.c_str(), failure.c_str());
        write_all(fd, failure_answer("The container's network couldn't be changed: " + failure, 1));
        return;
    }
    write_all(fd, exit_marker(0));
}

void answer_bridge_removal(int fd, const std::string& bridge) {
    if (!is_interface_name(bridge)) {
        write_all(fd, failure_answer("bad bridge name \"" + printable(bridge, 80) + "\"", 1));
        return;
    }
    std::unique_lock<std::mutex> lock(bridges_gate);
    wait_until_settled(lock, bridge);
    auto found = bridges.find(bridge);
    if (found == bridges.end()) {
        write_all(fd, exit_marker(0));
        return;
    }
    std::string failure;
    auto links = LinkSocket::open(failure);
    if (!links || !links->delete_link(bridge, failure)) {
        write_all(fd, failure_answer("The network's bridge couldn't be removed: " + failure, 1));
        return;
    }
    {
        std::lock_guard<std::mutex> rules_lock(rules_gate);
        for (const auto& rule : bridge_rules(found->second, false)) run_logged(rule);
    }
    rules_pending.erase(bridge);
    bridges.erase(found);
    log_line("bridge %s removed", bridge.c_str());
    write_all(fd, exit_marker(0));
}

}  // namespace Torka::Containers
