// fuzz_agent_request.cpp
// Feeds arbitrary bytes to the agent's request parsing: the line scan, the
// request parser, the path field decoding and the datagram record decoder.
// Besides crashes it checks the invariants the agent relies on.
#include "AgentProtocol.h"
#include "RunPreparation.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_request(const AgentRequest& request) {
    switch (request.verb) {
        case AgentVerb::RUN:
        case AgentVerb::EXEC:
            check(!request.name.empty() && request.name[0] != '-');
            check(!request.path.empty() && request.path[0] == '/');
            check(request.path.find('\0') == std::string::npos);
            check(decode_field(encode_field(request.path)) == request.path);
            if (request.tty) check(request.rows >= 1 && request.rows <= 65535 && request.columns >= 1 && request.columns <= 65535);
            break;
        case AgentVerb::RESIZE:
            check(request.pid >= 1 && request.rows >= 1 && request.columns >= 1);
            break;
        case AgentVerb::WRITE:
            check(!request.path.empty() && request.path[0] == '/' && request.path.back() != '/');
            break;
        case AgentVerb::PROXY:
        case AgentVerb::UDP:
            if (request.path.empty()) check(request.port >= 1 && request.port <= 65535);
            else check(request.path[0] == '/' && request.path.size() <= 107);
            break;
        case AgentVerb::SH:
            check(request.command.find('\0') == std::string::npos);
            break;
        default:
            break;
    }
    // Preparation steps name plain absolute paths only: nothing can climb out of a folder,
    // and the overlay's paths can't add options to its mount.
    if (!request.preparation.empty()) {
        PreparationParse steps = parse_preparation(request.preparation);
        check(steps.steps.has_value() != !steps.error.empty());
        if (steps.steps)
            for (auto& step : *steps.steps) {
                check(!step.path.empty() && step.path[0] == '/');
                if (step.kind == PreparationStep::ROOT)
                    check((step.path + step.folder).find_first_of(",:") == std::string::npos);
                check(step.path.find("/../") == std::string::npos && !step.path.ends_with("/.."));
            }
        fill_resolver(request.preparation, request.preparation);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    LineScan scan = scan_request_line(input, 4096);
    std::string_view line = scan.kind == LineScan::LINE ? input.substr(0, scan.length) : input;
    if (scan.kind == LineScan::LINE) check(scan.length <= 4096 && input[scan.length] == '\n');
    AgentParse parse = parse_request_line(line);
    check(parse.request.has_value() != !parse.error.empty());
    if (parse.request) check_request(*parse.request);
    else for (char c : parse.error) check(static_cast<unsigned char>(c) >= 0x20);

    if (auto decoded = decode_field(input)) check(decode_field(encode_field(*decoded)) == *decoded);

    // Records decoded from any split of the stream re-encode to the bytes consumed.
    DatagramDecoder decoder;
    size_t split = size / 2;
    std::string consumed;
    decoder.feed(input.substr(0, split));
    while (auto datagram = decoder.next()) consumed += datagram_record(*datagram);
    decoder.feed(input.substr(split));
    while (auto datagram = decoder.next()) consumed += datagram_record(*datagram);
    check(consumed.size() + decoder.buffered() == size);
    check(input.substr(0, consumed.size()) == consumed);

    for (char c : printable(input, 64)) check(c >= 0x20 && c < 0x7F);
    return 0;
}
