#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace Torka::Containers {

// The signal book-keeping of one exec instance: the process id once the agent
// reported it, a signal asked for before then, and the names already asked for or
// sent by a deadline (so a deadline never repeats what a client sent). Not locked:
// the owning exec's gate guards it.
class ExecSignals {
public:
    int32_t pid() const { return pid_; }
    const std::optional<std::string>& pending() const { return pending_; }

    // Records a signal asked for by a client. Not running: 409 "Exec %s is not running"
    // with `id`. With a known pid returns it (the caller sends); else keeps the name as
    // the pending one (replacing an earlier one) and returns none.
    std::optional<int32_t> ask(const std::string& name, bool running, const std::string& id);
    // The process started: keeps its pid and hands back the pending signal, cleared.
    std::optional<std::string> started(int32_t pid);
    // A deadline's signal is due: the pid when the exec runs, its pid is known and the
    // name was neither asked for nor sent before (it counts as sent from then on).
    std::optional<int32_t> due(const std::string& name, bool running);

    // The signal name of a kill request: none is "KILL"; upper-cased, a leading "SIG"
    // dropped; only TERM, KILL, INT and HUP are taken, anything else is 400.
    static std::string name(const std::optional<std::string>& given);
    // A number of seconds given as text: decimal, finite, within [lower, upper];
    // else 400 "invalid <name>: <given>: it's seconds, <lower> to <upper>".
    static double seconds(const std::optional<std::string>& given, const std::string& name, double lower,
                          double upper);
    // The VM shell line that sends the signal; KILL goes to the whole process tree,
    // children found before the kill, so a shell's children don't outlive it.
    static std::string command(const std::string& name, int32_t pid);

private:
    int32_t pid_ = 0;
    std::optional<std::string> pending_;
    std::set<std::string> sent_;
};

}  // namespace Torka::Containers
