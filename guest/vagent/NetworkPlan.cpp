// NetworkPlan.cpp
#include "NetworkPlan.h"

#include "AgentProtocol.h"

#include <set>

namespace Torka::Containers {
namespace {

// The characters allowed in interface and run names.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<long> parse_decimal(std::string_view text, long max) {
    // More than 10 digits is refused before the loop. "0" passes, while "08" and "00" fail.
    // Example: "255" with max 255 gives 255; "256" fails.
    if (text.empty() || text.size() > 10) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

// high serves as the maximum; a value below low fails.
std::optional<int> parse_bounded(std::string_view text, int low, int high) {
    auto value = parse_decimal(text, high);
    if (!value || *value < low) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<bool> parse_flag(std::string_view text) {
    if (text == "0") return false;
    if (text == "1") return true;
    return std::nullopt;
}

uint32_t mask_of(int prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Example: 16
    // gives 0xFFFF0000, 32 gives 0xFFFFFFFF.
    return prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
}

// Words separated by single spaces; none when a word is empty (two spaces,
// or a space at either end).
std::optional<std::vector<std::string_view>> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    while (true) {
        size_t space = line.find(' ', start);
        // Example: "a  b" yields "a", then an empty word between the two spaces, so the line
        // fails; a trailing space gives an empty last word the same way.
        std::string_view word = line.substr(start, space == std::string_view::npos ? line.npos : space - start);
        if (word.empty()) return std::nullopt;
        words.push_back(word);
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// The MTUs the engine gives networks.
constexpr int MTU_MIN = 576;
constexpr int MTU_MAX = 9000;

// Holds the state of one parse; parse() moves the plan out, so a Parser is used once.
class Parser {
public:
    explicit Parser(PlanKind kind) : kind_(kind) {}

    PlanParse parse(std::string_view text) {
        PlanParse result;
        if (text.size() > PLAN_MAX_BYTES) {
            result.error = "the plan is longer than " + std::to_string(PLAN_MAX_BYTES) + " bytes";
            return result;
        }
        size_t start = 0;
        int number = 0;
        // Lines end at '\n', and a final newline adds no line since start then equals the size.
        // number counts empty lines too, so error line numbers match the text. A '\r' stays in the
        // last word and fails its shape check.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            number++;
            if (line.empty()) continue;
            // Stops at the first bad line; check_whole runs only once every line has passed.
            std::string error = parse_line(line);
            if (!error.empty()) {
                result.error = "line " + std::to_string(number) + ": " + error;
                return result;
            }
        }
        std::string error = check_whole();
        if (!error.empty()) {
            result.error = error;
            return result;
        }
        result.plan = std::move(plan_);
        return result;
    }

private:
    std::string parse_line(std::string_view line) {
        auto split = split_words(line);
        if (!split) return "words must be separated by single spaces: \"" + printable(line, 120) + "\"";
        const auto& words = *split;
        std::string_view verb = words[0];
        size_t arguments = words.size() - 1;
        // count returns an empty string when the word count is right, else the message; bad quotes
        // the word, cut to 80 characters.
        auto count = [&](size_t wanted) -> std::string {
            if (arguments == wanted) return "";
            return std::string(verb) + " takes " + std::to_string(wanted) + " words, not " + std::to_string(arguments);
        };
        auto bad = [&](const char* what, std::string_view word) {
            return std::string(verb) + ": " + what + " \"" + printable(word, 80) + "\"";
        };

        // run and port are known only in BUNDLE, unendpoint and noroute only in CHANGE; in the
        // other kind they fall through to "unknown line".
        if (verb == "run" && kind_ == PlanKind::BUNDLE) {
            if (auto error = count(1); !error.empty()) return error;
            if (seen_run_) return "a second run line";
            if (!is_run_name(words[1])) return bad("bad run name", words[1]);
            plan_.run = words[1];
            seen_run_ = true;
            return "";
        }
        if (verb == "bridge") {
            if (auto error = count(7); !error.empty()) return error;
            PlanBridge bridge;
            if (!is_interface_name(words[1])) return bad("bad bridge name", words[1]);
            if (!parse_ipv4_prefix(words[2])) return bad("bad address", words[2]);
            auto subnet = parse_ipv4_prefix(words[3]);
            if (!subnet || (subnet->first & ~mask_of(subnet->second)) != 0) return bad("bad subnet", words[3]);
            if (!is_mac(words[4])) return bad("bad MAC address", words[4]);
            auto internal = parse_flag(words[5]);
            if (!internal) return bad("the internal flag must be 0 or 1, not", words[5]);
            auto masquerade = parse_flag(words[6]);
            if (!masquerade) return bad("the masquerade flag must be 0 or 1, not", words[6]);
            auto mtu = parse_bounded(words[7], MTU_MIN, MTU_MAX);
            if (!mtu) return bad("bad MTU", words[7]);
            bridge.name = words[1];
            bridge.address = words[2];
            bridge.subnet = words[3];
            bridge.mac = words[4];
            bridge.internal = *internal;
            bridge.masquerade = *masquerade;
            bridge.mtu = *mtu;
            // bridge_names_ catches a repeated bridge; interfaces_in_vm_, shared with host veths,
            // then catches a bridge named like a veth.
            if (!bridge_names_.insert(bridge.name).second) return bad("a second line for the bridge", words[1]);
            if (!interfaces_in_vm_.insert(bridge.name).second) return bad("a bridge named like a veth", words[1]);
            plan_.bridges.push_back(std::move(bridge));
            return "";
        }
        if (verb == "endpoint") {
            if (auto error = count(6); !error.empty()) return error;
            PlanEndpoint endpoint;
            if (!is_interface_name(words[1])) return bad("bad host veth name", words[1]);
            // lo exists in every network namespace, so no endpoint may take its name.
            if (!is_interface_name(words[2]) || words[2] == "lo") return bad("bad interface name", words[2]);
            if (!is_mac(words[3])) return bad("bad MAC address", words[3]);
            auto address = parse_ipv4_prefix(words[4]);
            if (!address) return bad("bad address", words[4]);
            // Only the shape of the bridge name is checked; it need not match a bridge line of
            // this plan.
            if (!is_interface_name(words[5])) return bad("bad bridge name", words[5]);
            auto mtu = parse_bounded(words[6], MTU_MIN, MTU_MAX);
            if (!mtu) return bad("bad MTU", words[6]);
            endpoint.host_veth = words[1];
            endpoint.interface_name = words[2];
            endpoint.mac = words[3];
            endpoint.address = words[4];
            endpoint.bridge = words[5];
            endpoint.mtu = *mtu;
            if (!interfaces_in_vm_.insert(endpoint.host_veth).second) return bad("a second use of the name", words[1]);
            if (!interfaces_in_run_.insert(endpoint.interface_name).second)
                return bad("a second endpoint with the interface", words[2]);
            subnets_.push_back({address->first & mask_of(address->second), mask_of(address->second)});
            plan_.endpoints.push_back(std::move(endpoint));
            return "";
        }
        if (verb == "unendpoint" && kind_ == PlanKind::CHANGE) {
            if (auto error = count(1); !error.empty()) return error;
            // Repeated unendpoint lines are accepted as they come.
            if (!is_interface_name(words[1])) return bad("bad host veth name", words[1]);
            plan_.removed.push_back(std::string(words[1]));
            return "";
        }
        if (verb == "route") {
            if (auto error = count(1); !error.empty()) return error;
            // route and noroute share one slot, so a plan has at most one of the two.
            if (plan_.route || plan_.no_route) return "a second route line";
            auto gateway = parse_ipv4(words[1]);
            if (!gateway) return bad("bad gateway", words[1]);
            plan_.route = words[1];
            // Kept as a number for the reachability check in check_whole.
            gateway_ = *gateway;
            return "";
        }
        if (verb == "noroute" && kind_ == PlanKind::CHANGE) {
            if (auto error = count(0); !error.empty()) return error;
            if (plan_.route || plan_.no_route) return "a second route line";
            plan_.no_route = true;
            return "";
        }
        if (verb == "dns") {
            if (auto error = count(1); !error.empty()) return error;
            if (plan_.dns) return "a second dns line";
            // The key takes the run-name shape.
            if (words[1].size() > 128 || !is_run_name(words[1])) return bad("bad name", words[1]);
            plan_.dns = words[1];
            return "";
        }
        if (verb == "port" && kind_ == PlanKind::BUNDLE) {
            if (auto error = count(4); !error.empty()) return error;
            PlanPort port;
            if (words[1] != "tcp" && words[1] != "udp" && words[1] != "sctp") return bad("bad protocol", words[1]);
            auto host = parse_bounded(words[2], 1, 65535);
            if (!host) return bad("bad host port", words[2]);
            // The address is only shape-checked.
            if (!parse_ipv4(words[3])) return bad("bad address", words[3]);
            auto container = parse_bounded(words[4], 1, 65535);
            if (!container) return bad("bad container port", words[4]);
            port.proto = words[1];
            port.host = *host;
            port.address = words[3];
            port.container = *container;
            plan_.ports.push_back(std::move(port));
            return "";
        }
        return "unknown line \"" + printable(line, 80) + "\"";
    }

    std::string check_whole() {
        // A change needs no run line, and its gateway is not checked against subnets.
        if (kind_ == PlanKind::CHANGE) return "";
        if (!seen_run_) return "the plan has no run line";
        if (plan_.route) {
            bool reachable = false;
            for (const auto& [network, mask] : subnets_) reachable = reachable || (gateway_ & mask) == network;
            if (!reachable) return "the gateway " + *plan_.route + " lies in no endpoint's subnet";
        }
        return "";
    }

    PlanKind kind_;
    NetworkPlan plan_;
    // Enforces a single run line and lets check_whole require one.
    bool seen_run_ = false;
    // Meaningful only when plan_.route is set.
    uint32_t gateway_ = 0;
    std::set<std::string> bridge_names_;
    std::set<std::string> interfaces_in_vm_;   // bridges and host veths share the VM's namespace
    std::set<std::string> interfaces_in_run_;  // the interfaces inside the run's namespace
    std::vector<std::pair<uint32_t, uint32_t>> subnets_;  // of the endpoints: network and mask
};

}  // namespace

bool is_interface_name(std::string_view text) {
    // 15 is the longest Linux interface name, IFNAMSIZ 16 minus the NUL; a leading '-' could be
    // read as an option.
    if (text.empty() || text.size() > 15 || text == "." || text == ".." || text[0] == '-') return false;
    for (char c : text)
        if (!is_name_character(c)) return false;
    return true;
}

bool is_run_name(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    // Refusing a leading '.' also rules out "." and "..".
    if (text[0] == '.' || text[0] == '-' || text[0] == '_') return false;
    for (char c : text)
        if (!is_name_character(c)) return false;
    return true;
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        size_t dot = text.find('.');
        std::string_view piece = part < 3 ? text.substr(0, dot) : text;
        if (part < 3 && dot == std::string_view::npos) return std::nullopt;
        // More than three characters fails here, and parse_decimal refuses empty pieces such as
        // the one in "1..2.3".
        if (piece.size() > 3) return std::nullopt;
        auto value = parse_decimal(piece, 255);
        if (!value) return std::nullopt;
        address = (address << 8) | static_cast<uint32_t>(*value);
        if (part < 3) text.remove_prefix(dot + 1);
    }
    return address;
}

std::optional<std::pair<uint32_t, int>> parse_ipv4_prefix(std::string_view text) {
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto address = parse_ipv4(text.substr(0, slash));
    // The prefix runs from 1 to 32, so "/0" and "/08" fail.
    auto prefix = parse_bounded(text.substr(slash + 1), 1, 32);
    if (!address || !prefix) return std::nullopt;
    return std::make_pair(*address, *prefix);
}

bool is_mac(std::string_view text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); i++) {
        // Positions 2, 5, 8, 11 and 14 must be ':', all others hex digits of either case.
        if (i % 3 == 2) {
            if (text[i] != ':') return false;
        } else if (!is_hex(text[i])) {
            return false;
        }
    }
    return true;
}

PlanParse parse_network_plan(std::string_view text, PlanKind kind) {
    // A fresh Parser for each call, so no state carries over between plans.
    return Parser(kind).parse(text);
}

}  // namespace Torka::Containers
