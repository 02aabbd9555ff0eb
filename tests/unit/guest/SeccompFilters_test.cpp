// SeccompFilters_test.cpp
#include "SeccompFilters.h"

#include "Sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

const std::string PROFILE = R"({"defaultAction":"SCMP_ACT_ERRNO"})";
const std::string OTHER_PROFILE = R"({"defaultAction":"SCMP_ACT_ALLOW"})";
const std::string KEY = sha256_hex_of(PROFILE);
const std::string OTHER_KEY = sha256_hex_of(OTHER_PROFILE);

// A config.json as the engine writes it: the process, the linux part with the profile,
// then the annotations.
std::string config_with(const std::string& annotations, const std::string& linux_members = "",
                        const std::string& profile = PROFILE) {
    return R"({"ociVersion":"1.0.0","process":{"args":["sh"]},"linux":{)" + linux_members + R"("seccomp":)" +
           profile + R"(},"annotations":{)" + annotations + "}}";
}

std::string key_annotation(const std::string& key) { return R"("org.torka.seccomp":")" + key + "\""; }

std::string instruction(uint16_t code, uint32_t operand) {
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(code & 0xFF);
    bytes[1] = static_cast<char>(code >> 8);
    for (int i = 0; i < 4; i++) bytes[4 + i] = static_cast<char>((operand >> (8 * i)) & 0xFF);
    return bytes;
}

// ld [4]; jeq ...; ret ALLOW: the shape of every compiled filter, shortened.
const std::string FILTER = instruction(0x20, 4) + instruction(0x15, 0xC000003E) + instruction(0x06, 0x7FFF0000);

TEST(SeccompFilters, FindsTheKey) {
    EXPECT_EQ(seccomp_key(config_with(R"("org.torka.container":"c",)" + key_annotation(KEY))), KEY);
    EXPECT_EQ(seccomp_key(config_with(R"("org.torka.seccomp" : ")" + OTHER_KEY + "\"", "", OTHER_PROFILE)), OTHER_KEY);
    // The same text as an argument is no annotation.
    std::string with_argument = config_with(key_annotation(KEY));
    with_argument.replace(with_argument.find("[\"sh\"]"), 6, "[\"org.torka.seccomp\"]");
    EXPECT_EQ(seccomp_key(with_argument), KEY);
    // Nor is a member of the name in another object, such as the sysctls.
    EXPECT_EQ(seccomp_key(config_with(key_annotation(KEY), R"("sysctl":{"org.torka.seccomp":")" + OTHER_KEY +
                                                               R"("},)")),
              KEY);

    for (const std::string& bad : {
             config_with(R"("org.torka.container":"c")"),                      // none
             config_with(key_annotation(KEY.substr(1))),                         // too short
             config_with(key_annotation(KEY + "0")),                             // too long
             config_with(key_annotation(std::string(64, 'A'))),                  // not lowercase hex
             config_with(R"("org.torka.seccomp":1)"),
             config_with(key_annotation(OTHER_KEY)),                             // not the profile's digest
             config_with(key_annotation(KEY), "", R"({"defaultAction": "SCMP_ACT_ERRNO"})"),  // nor this text's
             // a second key: nothing says which is the engine's
             config_with(key_annotation(KEY) + "," + key_annotation(OTHER_KEY)),
             config_with(key_annotation(KEY) + R"(,"org.torka.secc\u006fmp":")" + KEY + "\""),
             // a second profile, or a second linux part: nothing says which the runtime takes
             config_with(key_annotation(KEY), R"("seccomp":)" + OTHER_PROFILE + ","),
             config_with(key_annotation(KEY)).insert(1, R"("linux":{"seccomp":)" + OTHER_PROFILE + "},"),
             config_with(key_annotation(KEY)).insert(1, R"("annotations":{},)"),
             // no JSON at all
             config_with(key_annotation(KEY)) + "}",
             config_with(key_annotation(KEY)).substr(1),
         })
        EXPECT_FALSE(seccomp_key(bad)) << bad;
}

TEST(SeccompFilters, AForgedKeyInsideAnotherValueIsNone) {
    // A sysctl name with a quote in it, as JSON writes it: a text scan took the tail of
    // the name for the key's member and the sysctl's value for the key.
    std::string config = R"({"linux":{"sysctl":{"net.x\",\"org.torka.seccomp":")" + OTHER_KEY +
                         R"("},"seccomp":)" + OTHER_PROFILE + R"(},"annotations":{"org.torka.container":"c"}})";
    EXPECT_FALSE(seccomp_key(config));
    EXPECT_FALSE(with_compiled_filter(config, FILTER));
}

TEST(SeccompFilters, KnowsAWholeFilter) {
    EXPECT_TRUE(is_whole_filter(FILTER));
    EXPECT_TRUE(is_whole_filter(instruction(0x20, 4) + std::string(8 * (SECCOMP_MAX_INSTRUCTIONS - 2), '\0') +
                                instruction(0x06, 0)));
    for (const std::string& bad : {
             std::string(),
             FILTER.substr(0, FILTER.size() - 1),                        // a torn instruction
             FILTER.substr(0, 16),                                       // cut before its return
             instruction(0x20, 0) + FILTER.substr(8),                    // loads the call number first
             instruction(0x06, 0),                                       // no architecture check
             instruction(0x20, 4) + std::string(8 * (SECCOMP_MAX_INSTRUCTIONS - 1), '\0') +
                 instruction(0x06, 0),                                   // longer than the kernel takes
         })
        EXPECT_FALSE(is_whole_filter(bad)) << bad.size();
}

TEST(SeccompFilters, LoadsOnlyTheProgramItsRecordNames) {
    std::string record = filter_digest(FILTER);
    EXPECT_EQ(record.size(), 64u);
    EXPECT_TRUE(is_recorded_filter(FILTER, record));
    // A program put in its place: whole, but not the one the record was made for.
    std::string planted = instruction(0x20, 4) + instruction(0x06, 0x7FFF0000);
    ASSERT_TRUE(is_whole_filter(planted));
    EXPECT_FALSE(is_recorded_filter(planted, record));
    EXPECT_TRUE(is_recorded_filter(planted, filter_digest(planted)));
    // One changed byte, a record cut or grown, none at all.
    std::string changed = FILTER;
    changed[12] ^= 1;
    EXPECT_FALSE(is_recorded_filter(changed, record));
    EXPECT_FALSE(is_recorded_filter(FILTER, record.substr(0, 63)));
    EXPECT_FALSE(is_recorded_filter(FILTER, record + "\n"));
    EXPECT_FALSE(is_recorded_filter(FILTER, ""));
    // A record never makes a program that isn't whole loadable.
    std::string torn = FILTER.substr(0, 16);
    EXPECT_FALSE(is_recorded_filter(torn, filter_digest(torn)));
}

TEST(SeccompFilters, AddsTheProgramNextToTheKey) {
    std::string config = config_with(R"("org.torka.container":"c",)" + key_annotation(KEY) + R"(,"org.torka.start":"s")");
    auto changed = with_compiled_filter(config, FILTER);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, config_with(R"("org.torka.container":"c",)" + key_annotation(KEY) +
                                    R"(,"run.oci.seccomp_bpf_data":"IAAAAAQAAAAVAAAAPgAAwAYAAAAAAP9/")"
                                    R"(,"org.torka.start":"s")"));
    EXPECT_EQ(seccomp_key(*changed), KEY);
    // Base64 with its padding, for programs of every length modulo three.
    for (auto [program, text] : {std::pair{FILTER.substr(0, 8), "IAAAAAQAAAA="},
                                 std::pair{FILTER.substr(0, 16), "IAAAAAQAAAAVAAAAPgAAwA=="}})
        EXPECT_NE(with_compiled_filter(config, program)->find(std::string(":\"") + text + "\""), std::string::npos);

    EXPECT_FALSE(with_compiled_filter(*changed, FILTER));  // a program of its own already
    // also when its name is written with escapes
    EXPECT_FALSE(with_compiled_filter(
        config_with(key_annotation(KEY) + R"(,"run.oci.seccomp_bpf_dat\u0061":"")"), FILTER));
    EXPECT_FALSE(with_compiled_filter(config_with(R"("org.torka.container":"c")"), FILTER));
    // A program elsewhere is not the runtime's annotation: the config still takes one.
    EXPECT_TRUE(with_compiled_filter(
        config_with(key_annotation(KEY), R"("sysctl":{"run.oci.seccomp_bpf_data":"x"},)"), FILTER));
}

}  // namespace
}  // namespace Torka::Containers
