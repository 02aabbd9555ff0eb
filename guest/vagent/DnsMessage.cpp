// DnsMessage.cpp
#include "DnsMessage.h"

namespace Torka::Containers {
namespace {

// Big-endian read; the caller must have checked that at + 1 is in range.
uint16_t read16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xffff));
}

// A byte that may stand in a name of the table: printable ASCII other than
// the space and the dot (which separates labels).
bool is_plain_byte(uint8_t c) {
    return c > 0x20 && c < 0x7f && c != '.';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Flags of an answer: QR, the opcode (always QUERY here), AA, RD as asked, RA.
uint16_t answer_flags(std::string_view packet, uint8_t rcode, bool authoritative, bool truncated) {
    uint16_t asked = read16(packet, 2);
    uint16_t flags = 0x8000 | 0x0080 | (asked & 0x0100) | (rcode & 0x0f);
    if (authoritative) flags |= 0x0400;
    if (truncated) flags |= 0x0200;
    return flags;
}

}  // namespace

// Decides in stages. A packet shorter than the header or already a response gets the default
// result. A non-zero opcode gets REFUSE with NOTIMP, any other malformed question REFUSE with
// FORMERR, and a complete question QUESTION with NOERROR.
DnsQueryParse parse_dns_query(std::string_view packet) {
    DnsQueryParse result;
    if (packet.size() < DNS_HEADER) return result;
    uint16_t flags = read16(packet, 2);
    if (flags & 0x8000) return result;  // a response: answering it could start a loop
    result.kind = DnsQueryParse::REFUSE;
    if (((flags >> 11) & 0x0f) != 0) {
        result.rcode = DNS_NOTIMP;
        return result;
    }
    result.rcode = DNS_FORMERR;
    // Exactly one question is required; a QDCOUNT of 0 or 2 is a format error.
    if (read16(packet, 4) != 1) return result;

    DnsQuestion& question = result.question;
    question.id = read16(packet, 0);
    question.recursion_desired = (flags & 0x0100) != 0;
    size_t at = DNS_HEADER;
    // Counts length bytes, labels and the final zero against the 255-byte limit for a name on the
    // wire: "a.bc" takes 1+1 + 1+2 + 1 = 6.
    size_t wire_length = 1;  // the final zero byte
    bool first = true;
    while (true) {
        if (at >= packet.size()) return result;
        uint8_t length = static_cast<uint8_t>(packet[at++]);
        if (length == 0) break;
        // A question's name is written whole: a compression pointer (or the
        // reserved label types) has nothing earlier to point at.
        if (length > 63) return result;
        wire_length += 1 + length;
        if (wire_length > 255 || packet.size() - at < length) return result;
        if (!first) question.name += '.';
        first = false;
        for (size_t i = 0; i < length; i++) {
            char c = packet[at + i];
            // Odd bytes are kept but mark the name as not plain, so the caller decides. Letters
            // are lowered so that lookups ignore case.
            if (!is_plain_byte(static_cast<uint8_t>(c))) question.plain = false;
            question.name += lower(c);
        }
        at += length;
    }
    if (packet.size() - at < 4) return result;
    question.type = read16(packet, at);
    question.klass = read16(packet, at + 2);
    // end is the byte after QTYPE and QCLASS; dns_answer copies the question up to it.
    question.end = at + 4;
    result.kind = DnsQueryParse::QUESTION;
    result.rcode = DNS_NOERROR;
    return result;
}

// Turns "a.bc" into 1 'a' 2 'b' 'c' 0. An empty string gives only the root's zero byte. An empty
// label or one over 63 bytes gives none, as does a result over 255 bytes.
std::optional<std::string> dns_labels(std::string_view dotted) {
    std::string out;
    while (!dotted.empty()) {
        size_t dot = dotted.find('.');
        std::string_view label = dotted.substr(0, dot);
        if (label.empty() || label.size() > 63) return std::nullopt;
        out += static_cast<char>(label.size());
        out.append(label);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
        if (dotted.empty()) return std::nullopt;  // "name." : an empty last label
    }
    out += '\0';
    if (out.size() > 255) return std::nullopt;
    return out;
}

std::string dns_answer(std::string_view packet, const DnsQuestion& question, uint8_t rcode,
                       const std::vector<DnsRecord>& records, bool authoritative, size_t max) {
    // The question section is copied as it stands, so each record can name its owner with a
    // pointer to the question's name, which begins right after the header.
    std::string body(packet.substr(DNS_HEADER, question.end - DNS_HEADER));
    size_t size = DNS_HEADER + body.size();
    uint16_t count = 0;
    bool truncated = false;
    for (const auto& record : records) {
        std::string data;
        if (record.type == DNS_TYPE_A) {
            put32(data, record.address);
        } else if (record.type == DNS_TYPE_PTR) {
            auto labels = dns_labels(record.name);
            // A PTR whose name can't be encoded, or a record of another type, is skipped without
            // setting the truncation flag.
            if (!labels) continue;
            data = *labels;
        } else {
            continue;
        }
        std::string answer;
        put16(answer, 0xc000 | DNS_HEADER);  // the owner is the question's name
        put16(answer, record.type);
        put16(answer, DNS_CLASS_IN);
        put32(answer, DNS_TTL);
        put16(answer, static_cast<uint16_t>(data.size()));
        answer += data;
        // Stops before the first record that would make the answer longer than max, or when the
        // count would overflow; TC is then set and the remaining records are dropped. The answer
        // exceeds max only when the header and question alone already do.
        if (size + answer.size() > max || count == 0xffff) {
            truncated = true;
            break;
        }
        size += answer.size();
        body += answer;
        count++;
    }
    std::string out;
    put16(out, question.id);
    put16(out, answer_flags(packet, rcode, authoritative, truncated));
    put16(out, 1);
    put16(out, count);
    put16(out, 0);
    put16(out, 0);
    return out + body;
}

// Only a header: the query's id, flags carrying rcode and all four counts zero. The packet must
// hold at least its first 4 bytes.
std::string dns_header_answer(std::string_view packet, uint8_t rcode) {
    std::string out;
    put16(out, read16(packet, 0));
    put16(out, answer_flags(packet, rcode, false, false));
    for (int i = 0; i < 4; i++) put16(out, 0);
    return out;
}

// Matches only on the two id bytes and the QR bit; the question isn't compared.
bool is_answer_to(std::string_view query, std::string_view answer) {
    return query.size() >= DNS_HEADER && answer.size() >= DNS_HEADER && answer[0] == query[0] &&
           answer[1] == query[1] && (static_cast<uint8_t>(answer[2]) & 0x80) != 0;
}

// Example: "4.3.2.1.in-addr.arpa" gives 0x01020304. The suffix is compared ignoring case. Each
// part must be one to three digits without a leading zero and no more than 255.
std::optional<uint32_t> reverse_address(std::string_view name) {
    constexpr std::string_view SUFFIX = ".in-addr.arpa";
    if (name.size() <= SUFFIX.size()) return std::nullopt;
    std::string tail;
    for (char c : name.substr(name.size() - SUFFIX.size())) tail += lower(c);
    if (tail != SUFFIX) return std::nullopt;
    name.remove_suffix(SUFFIX.size());
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        size_t dot = name.find('.');
        // Parts 0 to 2 must be followed by a dot and part 3 must not, which enforces exactly four
        // parts.
        if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view piece = name.substr(0, dot);
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
        uint32_t value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value > 255) return std::nullopt;
        address |= value << (8 * part);  // the first label is the last byte of the address
        if (part < 3) name.remove_prefix(dot + 1);
    }
    return address;
}

}  // namespace Torka::Containers
