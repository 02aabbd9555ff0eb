// fuzz_dns_query.cpp
// Feeds arbitrary bytes to the name service as a query (against a small fixed
// table) and as a table. Besides crashes it checks that every answer is a
// response to the query it answers and fits in one UDP answer.
#include "DnsMessage.h"
#include "DnsTable.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const DnsTable& fixed_table() {
    static const DnsTable table = parse_dns_table(
        "subnet 172.18.0.0/16\n"
        "a v db 172.18.0.3\n"
        "a v db.backend 172.18.0.3\n"
        "ptr v 172.18.0.3 db.backend\n"
        "up w 10.0.0.1\n"
        "internal x\n");
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const char* viewer : {"v", "w", "x"}) {
        DnsDecision decision = decide_dns(fixed_table(), viewer, bytes, {0x0a000203});
        if (decision.kind == DnsDecision::DROP) continue;
        const std::string& reply = decision.kind == DnsDecision::REPLY ? decision.reply : decision.failure;
        check(reply.size() >= DNS_HEADER && reply.size() <= DNS_UDP_ANSWER_MAX);
        check(reply[0] == bytes[0] && reply[1] == bytes[1]);
        check((static_cast<uint8_t>(reply[2]) & 0x80) != 0);
        if (decision.kind == DnsDecision::FORWARD) check(!decision.servers.empty());
    }
    DnsTable table = parse_dns_table(bytes);
    for (auto& [viewer, names] : table.names)
        for (auto& [name, addresses] : names) check(!name.empty() && !addresses.empty() && dns_labels(name));
    return 0;
}
