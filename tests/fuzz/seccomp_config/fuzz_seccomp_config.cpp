// fuzz_seccomp_config.cpp
// Feeds arbitrary bytes to the agent as a config.json and as a compiled program.
// Besides crashes it checks that the JSON reader's findings lie in the text and are
// JSON on their own; that a key read is 64 lowercase hex digits and the digest of the
// config's profile as the reader finds it; that a config given a program keeps its key
// and carries exactly one program, and takes no second; and that a program passes the
// digest check exactly when it is whole and the record is its own digest.
#include "JsonReader.h"
#include "SeccompFilters.h"
#include "Sha256.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace Torka::Containers;

namespace {

void check(bool condition) {
    if (!condition) abort();
}

std::vector<JsonMember> asking(std::vector<std::vector<std::string>> paths) {
    std::vector<JsonMember> wanted(paths.size());
    for (size_t i = 0; i < paths.size(); i++) wanted[i].path = paths[i];
    return wanted;
}

size_t program_annotations(std::string_view config) {
    auto wanted = asking({{"annotations", std::string(SECCOMP_PROGRAM_ANNOTATION)}});
    check(find_json_members(config, wanted));
    return wanted[0].count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto wanted = asking({{"annotations"}, {"annotations", std::string(SECCOMP_KEY_ANNOTATION)}, {"linux", "seccomp"}});
    bool is_json = find_json_members(input, wanted);
    if (is_json)
        for (const auto& member : wanted) {
            if (member.count == 0) continue;
            check(member.begin < member.end && member.end <= input.size());
            std::vector<JsonMember> none;
            check(find_json_members(input.substr(member.begin, member.end - member.begin), none));
            check((member.kind == JsonKind::OBJECT) == (input[member.begin] == '{'));
            check((member.kind == JsonKind::STRING) == (input[member.begin] == '"'));
        }

    auto key = seccomp_key(input);
    if (key) {
        check(is_json && wanted[1].count == 1 && wanted[2].count == 1 && *key == wanted[1].text);
        check(key->size() == 64);
        for (char c : *key) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        check(sha256_hex_of(input.substr(wanted[2].begin, wanted[2].end - wanted[2].begin)) == *key);
    }
    const std::string program("\x20\x00\x00\x00\x04\x00\x00\x00\x06\x00\x00\x00\x00\x00\xff\x7f", 16);
    auto changed = with_compiled_filter(input, program);
    if (changed) {
        check(key.has_value());
        check(seccomp_key(*changed) == key);
        check(program_annotations(*changed) == program_annotations(input) + 1);
        check(!with_compiled_filter(*changed, program));
    }

    check(is_recorded_filter(input, filter_digest(input)) == is_whole_filter(input));
    check(!is_recorded_filter(input, filter_digest(program)) || input == program);
    return 0;
}
