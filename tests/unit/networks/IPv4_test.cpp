/*
 * Tests the value types behind network addressing. For IPv4, it covers parsing, printing, unsigned
 * ordering and the Docker-style MAC built from an address. For Subnet, it covers parsing, overlap,
 * masks, host bounds and the list of default pools that DockerNetwork chooses from. Each row pairs
 * input text with its expected printed form, or with nullopt when parsing must refuse it.
 */
#include "networks/IPv4.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

TEST(IPv4, Parse) {
    struct Row {
        std::string text;
        std::optional<std::string> expected;  // none: refused
    };
    // Each part is one to three decimal digits worth at most 255. Leading zeros are read as
    // decimal, but a part of four digits such as 0001 is refused. Signs, spaces, a suffix or a
    // trailing NUL reject the text.
    const Row rows[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"001.02.3.4", "1.2.3.4"},
        {"010.0.0.1", "10.0.0.1"},  // leading zeros are decimal, not octal
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.a", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"0001.2.3.4", std::nullopt},
        {"1.2.3.4/24", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
        {std::string("1.2.3.4\0", 8), std::nullopt},
    };
    for (auto& row : rows) {
        auto parsed = IPv4::parse(row.text);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << row.text;
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *row.expected) << row.text;
        }
    }
    // value holds the address as one integer with the first part highest: 172 is 0xac and 18 is
    // 0x12, giving 0xac120002.
    EXPECT_EQ(IPv4::parse("172.18.0.2")->value, 0xac120002u);
}

TEST(IPv4, DockerMacAndOrder) {
    EXPECT_EQ(IPv4::parse("172.18.0.2")->docker_mac(), "02:42:ac:12:00:02");
    EXPECT_EQ(IPv4::parse("255.1.10.171")->docker_mac(), "02:42:ff:01:0a:ab");
    // Unsigned order: 200.0.0.1 sorts after 10.0.0.1 although its top bit is set.
    EXPECT_EQ(IPv4::parse("200.0.0.1")->compare_to(*IPv4::parse("10.0.0.1")), 1);
    EXPECT_EQ(IPv4::parse("10.0.0.1")->compare_to(*IPv4::parse("200.0.0.1")), -1);
    EXPECT_EQ(IPv4::parse("10.0.0.1")->compare_to(*IPv4::parse("10.0.0.1")), 0);
}

TEST(Subnet, Parse) {
    struct Row {
        std::string text;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"172.20.0.0/16", "172.20.0.0/16"},
        {"172.20.5.7/16", "172.20.0.0/16"},  // host bits cleared
        {"10.0.0.0/+8", "10.0.0.0/8"},
        {"10.0.0.0//24", "10.0.0.0/24"},     // empty pieces are dropped
        {"/10.0.0.0/24", "10.0.0.0/24"},
        {"10.0.0.0/1", "0.0.0.0/1"},
        {"10.1.2.3/30", "10.1.2.0/30"},
        {"10.0.0.0/000000024", "10.0.0.0/24"},
        {"10.0.0.0/0", std::nullopt},
        {"10.0.0.0/31", std::nullopt},
        {"10.0.0.0/32", std::nullopt},
        {"10.0.0.0/-8", std::nullopt},
        {"10.0.0.0/8x", std::nullopt},
        {"10.0.0.0/+-8", std::nullopt},
        {"10.0.0.0/+", std::nullopt},
        {"10.0.0.0/1000000000", std::nullopt},  // ten digits
        {"10.0.0.0/0000000024", std::nullopt},  // ten digits, however small
        {"10.0.0.0", std::nullopt},
        {"10.0.0.0/", std::nullopt},
        {"10.0.0.0/8/8", std::nullopt},
        {"10.0.0/8", std::nullopt},
        {"10.0.0.0/ 8", std::nullopt},
        {"fd00::/64", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& row : rows) {
        auto parsed = Subnet::parse(row.text);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << row.text;
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *row.expected) << row.text;
        }
    }
}

TEST(Subnet, Overlaps) {
    struct Row {
        const char* a;
        const char* b;
        bool overlaps;
    };
    const Row rows[] = {
        {"172.17.0.0/16", "172.17.5.0/24", true},
        {"172.17.0.0/16", "172.16.0.0/12", true},
        {"172.17.0.0/16", "172.18.0.0/16", false},
        {"172.17.0.0/16", "172.17.0.0/16", true},
        {"192.168.0.0/20", "192.168.15.0/24", true},
        {"192.168.0.0/20", "192.168.16.0/24", false},
        {"10.0.0.0/8", "11.0.0.0/8", false},
        {"1.0.0.0/1", "127.0.0.0/8", true},
        {"1.0.0.0/1", "128.0.0.0/8", false},
    };
    // Each pair is checked in both orders, since overlap must be symmetric.
    for (auto& row : rows) {
        auto a = *Subnet::parse(row.a), b = *Subnet::parse(row.b);
        EXPECT_EQ(a.overlaps(b), row.overlaps) << row.a << " " << row.b;
        EXPECT_EQ(b.overlaps(a), row.overlaps) << row.b << " " << row.a;
    }
}

TEST(Subnet, MasksAndHosts) {
    auto subnet = *Subnet::parse("192.168.16.0/20");
    EXPECT_EQ(IPv4(subnet.mask()).to_string(), "255.255.240.0");
    EXPECT_EQ(subnet.broadcast().to_string(), "192.168.31.255");
    EXPECT_EQ(subnet.first_host().to_string(), "192.168.16.1");
    EXPECT_EQ(subnet.last_host().to_string(), "192.168.31.254");
    EXPECT_TRUE(subnet.contains(*IPv4::parse("192.168.31.255")));
    EXPECT_FALSE(subnet.contains(*IPv4::parse("192.168.32.0")));

    // mask_of accepts 0 and 32, although Subnet::parse refuses those prefixes.
    EXPECT_EQ(Subnet::mask_of(0), 0u);
    EXPECT_EQ(Subnet::mask_of(1), 0x80000000u);
    EXPECT_EQ(Subnet::mask_of(31), 0xfffffffeu);
    EXPECT_EQ(Subnet::mask_of(32), 0xffffffffu);
    // Made directly, the base loses its host bits too.
    EXPECT_EQ(Subnet(*IPv4::parse("10.1.2.3"), 8).to_string(), "10.0.0.0/8");
    EXPECT_TRUE(Subnet(*IPv4::parse("10.1.2.3"), 8).equals(*Subnet::parse("10.9.9.9/8")));
}

TEST(Subnet, Pools) {
    auto pools = Subnet::pools();
    ASSERT_EQ(pools.size(), 31u);
    EXPECT_EQ(pools[0].to_string(), "172.17.0.0/16");
    EXPECT_EQ(pools[14].to_string(), "172.31.0.0/16");
    EXPECT_EQ(pools[15].to_string(), "192.168.0.0/20");
    EXPECT_EQ(pools[16].to_string(), "192.168.16.0/20");
    EXPECT_EQ(pools[30].to_string(), "192.168.240.0/20");
    for (size_t i = 0; i < pools.size(); i++)
        for (size_t j = i + 1; j < pools.size(); j++) EXPECT_FALSE(pools[i].overlaps(pools[j])) << i << " " << j;
    // A fresh list each time: changing one leaves the next untouched.
    pools[0] = *Subnet::parse("10.0.0.0/8");
    EXPECT_EQ(Subnet::pools()[0].to_string(), "172.17.0.0/16");
    EXPECT_EQ(Subnet::default_bridge().to_string(), "172.17.0.0/16");
}

}  // namespace
}  // namespace Torka::Containers
