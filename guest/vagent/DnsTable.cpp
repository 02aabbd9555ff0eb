// DnsTable.cpp
#include "DnsTable.h"

#include "NetworkPlan.h"

#include <algorithm>

namespace Torka::Containers {
namespace {

// Words separated by spaces or tabs.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    // Runs of spaces or tabs at either end or between words give no empty word, and a line of only
    // blanks gives none: "a  b\t" yields "a" and "b".
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') at++;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

// A name the table may hold: printable ASCII without white space, at most a
// DNS name long, and writable as labels.
bool is_table_name(std::string_view name) {
    // 253 bytes is the longest dotted name whose wire form (a length byte per label plus the final
    // zero) fits in 255 bytes; dns_labels still refuses empty labels, as from a leading, trailing
    // or doubled dot, and labels over 63 bytes.
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) >= 0x7f) return false;
    return dns_labels(name).has_value();
}

std::string lowered(std::string_view text) {
    // Only ASCII letters change, which matches the lower-cased question names that parse_dns_query
    // gives.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void read_line(DnsTable& table, std::string_view line) {
    auto words = words_of(line);
    if (words.empty()) return;
    std::string_view verb = words[0];
    // Each verb needs its exact word count, except "up", which takes two or more; a line with an
    // unknown verb, the wrong count, or an address or name that doesn't parse is dropped alone,
    // and the other lines still count.
    if (verb == "subnet" && words.size() == 2) {
        auto subnet = parse_ipv4_prefix(words[1]);
        if (!subnet) return;
        uint32_t mask = ~uint32_t(0) << (32 - subnet->second);
        table.subnets.emplace_back(subnet->first & mask, mask);
    } else if (verb == "a" && words.size() == 4) {
        auto address = parse_ipv4(words[3]);
        if (!address || !is_table_name(words[2])) return;
        // Names are kept per viewer and lowered; a repeated line adds no second copy of an
        // address, while different addresses of one name are all answered together.
        auto& addresses = table.names[std::string(words[1])][lowered(words[2])];
        if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) addresses.push_back(*address);
    } else if (verb == "ptr" && words.size() == 4) {
        auto address = parse_ipv4(words[2]);
        if (!address || !is_table_name(words[3])) return;
        // Unlike A names, the PTR name is stored in the case it was written.
        table.reverse[std::string(words[1])].emplace(*address, std::string(words[3]));
    } else if (verb == "up" && words.size() >= 3) {
        // The entry is made even when no address after the viewer parses; decide_dns treats that
        // empty list as no servers of the viewer's own.
        auto& servers = table.upstreams[std::string(words[1])];
        for (size_t i = 2; i < words.size(); i++)
            if (auto address = parse_ipv4(words[i])) servers.push_back(*address);
    } else if (verb == "internal" && words.size() == 2) {
        // An internal viewer is never forwarded: a name missing from the table gets NXDOMAIN.
        table.internal.insert(std::string(words[1]));
    }
}

bool in_user_subnet(const DnsTable& table, uint32_t address) {
    // A reverse lookup of an address inside a user subnet that has no ptr entry for this viewer is
    // answered NXDOMAIN here instead of being forwarded.
    return std::any_of(table.subnets.begin(), table.subnets.end(),
                       [&](const auto& subnet) { return (address & subnet.second) == subnet.first; });
}

}  // namespace

DnsTable parse_dns_table(std::string_view text) {
    DnsTable table;
    // Text beyond DNS_TABLE_MAX_BYTES is ignored, so the last line kept may be cut short and then
    // fail its word count or parse.
    if (text.size() > DNS_TABLE_MAX_BYTES) text = text.substr(0, DNS_TABLE_MAX_BYTES);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A trailing carriage return is dropped, so CRLF lines read like LF lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        read_line(table, line);
        start = end + 1;
    }
    return table;
}

DnsDecision decide_dns(const DnsTable& table, const std::string& viewer, std::string_view packet,
                       const std::vector<uint32_t>& vm_servers, size_t answer_max) {
    DnsDecision decision;
    DnsQueryParse parse = parse_dns_query(packet);
    // The decision goes back as constructed; both callers send nothing for it.
    if (parse.kind == DnsQueryParse::IGNORE) return decision;
    decision.kind = DnsDecision::REPLY;
    if (parse.kind == DnsQueryParse::REFUSE) {
        decision.reply = dns_header_answer(packet, parse.rcode);
        return decision;
    }
    const DnsQuestion& question = parse.question;
    auto answer = [&](uint8_t rcode, const std::vector<DnsRecord>& records, bool authoritative) {
        return dns_answer(packet, question, rcode, records, authoritative, answer_max);
    };

    // Other classes and names that aren't plain skip the table and go on to forwarding.
    if (question.klass == DNS_CLASS_IN && question.plain) {
        if (question.type == DNS_TYPE_PTR) {
            if (auto address = reverse_address(question.name)) {
                auto viewed = table.reverse.find(viewer);
                if (viewed != table.reverse.end()) {
                    auto found = viewed->second.find(*address);
                    if (found != viewed->second.end()) {
                        decision.reply = answer(DNS_NOERROR, {DnsRecord{DNS_TYPE_PTR, 0, found->second}}, true);
                        return decision;
                    }
                }
                if (in_user_subnet(table, *address)) {
                    decision.reply = answer(DNS_NXDOMAIN, {}, true);
                    return decision;
                }
            }
        } else {
            auto viewed = table.names.find(viewer);
            if (viewed != table.names.end()) {
                auto found = viewed->second.find(question.name);
                if (found != viewed->second.end()) {
                    std::vector<DnsRecord> records;
                    // Any other type on a known name, AAAA for one, gets an authoritative NOERROR
                    // with no records instead of being forwarded.
                    if (question.type == DNS_TYPE_A || question.type == DNS_TYPE_ANY)
                        for (uint32_t address : found->second) records.push_back(DnsRecord{DNS_TYPE_A, address, {}});
                    decision.reply = answer(DNS_NOERROR, records, true);
                    return decision;
                }
            }
        }
    }

    std::vector<uint32_t> servers;
    if (!table.internal.count(viewer)) {
        auto own = table.upstreams.find(viewer);
        // The viewer's own up list is used when it holds at least one address, else the VM's
        // servers from resolv.conf.
        servers = own != table.upstreams.end() && !own->second.empty() ? own->second : vm_servers;
    }
    if (servers.empty()) {
        // With no server to ask, the answer is NXDOMAIN, not authoritative.
        decision.reply = answer(DNS_NXDOMAIN, {}, false);
        return decision;
    }
    decision.kind = DnsDecision::FORWARD;
    decision.servers = std::move(servers);
    // The SERVFAIL answer is built now from the query, so whoever forwards can send it without
    // parsing the packet again.
    decision.failure = answer(DNS_SERVFAIL, {}, false);
    return decision;
}

std::vector<uint32_t> resolver_servers(std::string_view text) {
    std::vector<uint32_t> servers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto words = words_of(text.substr(start, end - start));
        start = end + 1;
        if (words.size() < 2 || words[0] != "nameserver") continue;
        auto address = parse_ipv4(words[1]);
        if (address && (*address >> 24) != 127 &&
            std::find(servers.begin(), servers.end(), *address) == servers.end())
            servers.push_back(*address);
    }
    return servers;
}

}  // namespace Torka::Containers
