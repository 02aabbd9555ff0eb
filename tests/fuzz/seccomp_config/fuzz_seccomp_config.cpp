// fuzz_seccomp_config.cpp
// Feeds arbitrary bytes to the agent as a config.json and as a compiled program.
// Besides crashes it checks that a key read is 64 lowercase hex digits, and that a
// config given a program keeps its key and carries exactly one program.
#include "SeccompFilters.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

size_t count(std::string_view text, std::string_view part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) found++;
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    is_whole_filter(input);
    auto key = seccomp_key(input);
    if (key) {
        check(key->size() == 64);
        for (char c : *key) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    const std::string program("\x20\x00\x00\x00\x04\x00\x00\x00\x06\x00\x00\x00\x00\x00\xff\x7f", 16);
    auto changed = with_compiled_filter(input, program);
    if (changed) {
        check(key.has_value());
        check(seccomp_key(*changed) == key);
        check(count(*changed, "\"run.oci.seccomp_bpf_data\"") == count(input, "\"run.oci.seccomp_bpf_data\"") + 1);
        check(!with_compiled_filter(*changed, program));
    }
    return 0;
}
