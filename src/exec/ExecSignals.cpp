/*
 * Keeps one exec's signal state and checks a kill or deadline request's text. A client's signal
 * goes through `ask`: before the agent reports the pid, the name waits as the pending one.
 * `started` stores the pid and hands that name back for the caller to send. `due` serves deadlines
 * from the same `sent_` set, so a name a client already asked for is not sent again. `name` and
 * `seconds` throw 400 on bad text, and `command` builds the shell line that sends the signal.
 */
#include "exec/ExecSignals.h"

#include "base/DockerError.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace Torka::Containers {

namespace {

// %g keeps bounds short in the message, e.g. 0.5 prints "0.5" and 3600 prints "3600".
std::string print_bound(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// strtod in the C locale, whatever the process's locale says about decimal points.
std::optional<double> parse_decimal(const std::string& text) {
    // Made once per process; when newlocale fails, the plain strtod of the current locale is used
    // instead.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    errno = 0;
    char* end = nullptr;
    double value = c_locale ? strtod_l(text.c_str(), &end, c_locale) : std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "1.5x" is refused; ERANGE refuses overflow and also
    // underflow such as "1e-400".
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int32_t> ExecSignals::ask(const std::string& name, bool running, const std::string& id) {
    if (!running) throw DockerError(409, "Exec " + id + " is not running");
    sent_.insert(name);
    if (pid_ > 0) return pid_;
    pending_ = name;
    return std::nullopt;
}

std::optional<std::string> ExecSignals::started(int32_t pid) {
    pid_ = pid;
    // A moved-from optional stays engaged, so the reset is needed to clear the pending name.
    auto pending = std::move(pending_);
    pending_.reset();
    return pending;
}

std::optional<int32_t> ExecSignals::due(const std::string& name, bool running) {
    // Checking `sent_` here makes a deadline's TERM do nothing once a client has asked for TERM.
    if (!running || pid_ <= 0 || sent_.count(name)) return std::nullopt;
    sent_.insert(name);
    return pid_;
}

std::string ExecSignals::name(const std::optional<std::string>& given) {
    if (!given) return "KILL";
    std::string upper;
    // Upper-cases ASCII only, e.g. "sigterm" becomes "SIGTERM" and then "TERM".
    for (char c : *given) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper.starts_with("SIG")) upper.erase(0, 3);
    if (upper != "TERM" && upper != "KILL" && upper != "INT" && upper != "HUP")
        throw DockerError(400, "invalid signal: " + *given + ": it's TERM, KILL, INT or HUP");
    return upper;
}

double ExecSignals::seconds(const std::optional<std::string>& given, const std::string& name, double lower,
                            double upper) {
    std::string text = given.value_or("");
    auto refuse = [&] {
        return DockerError(400, "invalid " + name + ": " + text + ": it's seconds, " + print_bound(lower) + " to " +
                                    print_bound(upper));
    };
    if (text.empty()) throw refuse();
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) throw refuse();
    auto value = parse_decimal(text);
    if (!value || *value < lower || *value > upper) throw refuse();
    return *value;
}

std::string ExecSignals::command(const std::string& name, int32_t pid) {
    std::string number = std::to_string(pid);
    // `d` walks the children through pgrep -P, depth first, and the whole list is expanded before
    // kill runs. For pid 42 with child 50 and grandchild 51, this runs kill -KILL 50 51 42.
    if (name == "KILL")
        return "d() { for c in $(pgrep -P \"$1\"); do echo \"$c\"; d \"$c\"; done; }; kill -KILL $(d " + number + ") " +
               number + " 2>/dev/null";
    return "kill -" + name + " " + number + " 2>/dev/null";
}

}  // namespace Torka::Containers
