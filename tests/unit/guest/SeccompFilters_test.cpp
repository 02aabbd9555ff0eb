// SeccompFilters_test.cpp
#include "SeccompFilters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

const std::string KEY(64, 'a');
const std::string OTHER_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string config_with(const std::string& annotations) {
    return R"({"ociVersion":"1.0.0","process":{"args":["sh"]},"annotations":{)" + annotations +
           R"(},"linux":{"seccomp":{"defaultAction":"SCMP_ACT_ERRNO"}}})";
}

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
    EXPECT_EQ(seccomp_key(config_with(R"("org.torka.container":"c","org.torka.seccomp":")" + KEY + "\"")), KEY);
    EXPECT_EQ(seccomp_key(config_with(R"("org.torka.seccomp" : ")" + OTHER_KEY + "\"")), OTHER_KEY);
    // The same text as an argument is no annotation.
    std::string with_argument = config_with(R"("org.torka.seccomp":")" + KEY + "\"");
    with_argument.replace(with_argument.find("[\"sh\"]"), 6, "[\"org.torka.seccomp\"]");
    EXPECT_EQ(seccomp_key(with_argument), KEY);

    for (const std::string& bad : {
             config_with(R"("org.torka.container":"c")"),                      // none
             config_with(R"("org.torka.seccomp":")" + KEY.substr(1) + "\""),   // too short
             config_with(R"("org.torka.seccomp":")" + KEY + "0\""),            // too long
             config_with(R"("org.torka.seccomp":")" + std::string(64, 'A') + "\""),  // not lowercase hex
             config_with(R"("org.torka.seccomp":1)"),
             // a second member of the name anywhere: nothing says which is the engine's
             config_with(R"("org.torka.seccomp":")" + KEY + R"(","x":{"org.torka.seccomp":")" + OTHER_KEY + "\"}"),
             config_with(R"("\"org.torka.seccomp":")" + OTHER_KEY + R"(","org.torka.seccomp":")" + KEY + "\""),
         })
        EXPECT_FALSE(seccomp_key(bad)) << bad;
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

TEST(SeccompFilters, AddsTheProgramNextToTheKey) {
    std::string config = config_with(R"("org.torka.container":"c","org.torka.seccomp":")" + KEY +
                                     R"(","org.torka.start":"s")");
    auto changed = with_compiled_filter(config, FILTER);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, config_with(R"("org.torka.container":"c","org.torka.seccomp":")" + KEY +
                                    R"(","run.oci.seccomp_bpf_data":"IAAAAAQAAAAVAAAAPgAAwAYAAAAAAP9/")"
                                    R"(,"org.torka.start":"s")"));
    EXPECT_EQ(seccomp_key(*changed), KEY);
    // Base64 with its padding, for programs of every length modulo three.
    for (auto [program, text] : {std::pair{FILTER.substr(0, 8), "IAAAAAQAAAA="},
                                 std::pair{FILTER.substr(0, 16), "IAAAAAQAAAAVAAAAPgAAwA=="}})
        EXPECT_NE(with_compiled_filter(config, program)->find(std::string(":\"") + text + "\""), std::string::npos);

    EXPECT_FALSE(with_compiled_filter(*changed, FILTER));  // a program of its own already
    EXPECT_FALSE(with_compiled_filter(config_with(R"("org.torka.container":"c")"), FILTER));
}

}  // namespace
}  // namespace Torka::Containers
