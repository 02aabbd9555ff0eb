// DnsMessage.h
#pragma once
// The small part of the DNS wire format that the agent's name service speaks:
// a query with one question, and answers made of A and PTR records. The bytes
// come from processes in containers, so every read is bounded by the packet's
// length and nothing is allocated from a length the packet claims. Pure code,
// unit tested and fuzzed on the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

inline constexpr uint16_t DNS_TYPE_A = 1;
inline constexpr uint16_t DNS_TYPE_PTR = 12;
inline constexpr uint16_t DNS_TYPE_AAAA = 28;
inline constexpr uint16_t DNS_TYPE_ANY = 255;
inline constexpr uint16_t DNS_CLASS_IN = 1;

inline constexpr uint8_t DNS_NOERROR = 0;
inline constexpr uint8_t DNS_FORMERR = 1;
inline constexpr uint8_t DNS_SERVFAIL = 2;
inline constexpr uint8_t DNS_NXDOMAIN = 3;
inline constexpr uint8_t DNS_NOTIMP = 4;

inline constexpr size_t DNS_HEADER = 12;
// The largest answer sent over UDP to a client that didn't offer more: a
// longer one is cut and marked truncated.
inline constexpr size_t DNS_UDP_ANSWER_MAX = 512;
// The largest message over TCP, where each message follows its length as two
// bytes: answers there are never cut.
inline constexpr size_t DNS_TCP_ANSWER_MAX = 65535;
// Time to live of the answers made from the table, in seconds.
inline constexpr uint32_t DNS_TTL = 600;

// The question of a query.
struct DnsQuestion {
    uint16_t id = 0;
    bool recursion_desired = false;
    // The name in lower case, labels joined by ".", without a final dot; empty
    // for the root. `plain` is false when a label holds a byte that a name of
    // the table can't hold (a dot, white space, a control byte): such a name
    // is never answered from the table.
    std::string name;
    bool plain = true;
    uint16_t type = 0;
    uint16_t klass = 0;
    size_t end = 0;  // offset of the first byte after the question
};

// What a packet is, read as a query.
struct DnsQueryParse {
    enum Kind {
        IGNORE,    // not a query at all (shorter than a header, or a response): no answer
        REFUSE,    // a query this service doesn't take: answer with `rcode` and the header alone
        QUESTION,  // one well-formed question
    } kind = IGNORE;
    uint8_t rcode = DNS_NOERROR;
    DnsQuestion question;
};
DnsQueryParse parse_dns_query(std::string_view packet);

// One record of an answer: an address (A) or a name (PTR).
struct DnsRecord {
    uint16_t type = DNS_TYPE_A;
    uint32_t address = 0;  // A, host order
    std::string name;      // PTR, dotted
};

// The answer to a question read from `packet`: the header with `rcode`, the
// question as the query wrote it, and the records (owner name pointing at the
// question). Authoritative when `authoritative`. Records that don't fit in
// `max` bytes are left off and the answer is marked truncated; a PTR whose
// name can't be written as labels is left off.
std::string dns_answer(std::string_view packet, const DnsQuestion& question, uint8_t rcode,
                       const std::vector<DnsRecord>& records, bool authoritative, size_t max = DNS_UDP_ANSWER_MAX);

// A header-only answer to the query in `packet` (at least a header long).
std::string dns_header_answer(std::string_view packet, uint8_t rcode);

// True when `answer` is a response to `query`: both at least a header
// long, the same id, and the response bit set.
bool is_answer_to(std::string_view query, std::string_view answer);

// "d.c.b.a.in-addr.arpa" (any case) as the address a.b.c.d; none for any other name.
std::optional<uint32_t> reverse_address(std::string_view name);

// The name in wire labels with the final zero byte; none when a label is
// empty or longer than 63 bytes, or the whole is longer than 255 bytes.
std::optional<std::string> dns_labels(std::string_view dotted);

}  // namespace Torka::Containers
