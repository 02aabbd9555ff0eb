// BootOptions_test.cpp
#include "BootOptions.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

using Shares = std::vector<std::pair<std::string, std::string>>;

TEST(BootOptions, ReadsTheEnginesCommandLine) {
    struct Row {
        std::string line;
        std::string home, mode;
        Shares shares;
    };
    // The kernel command line is split on spaces except inside double quotes, which may surround
    // the value or the whole token. vmhome must be an absolute path. A missing or unrecognised
    // vmmode, such as other, gives engine. Valid %XX escapes are decoded and invalid ones are
    // kept, while %00 drops the whole value.
    const std::vector<Row> rows = {
        {"console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/ana vmmode=engine",
         "/home/ana", "engine", {}},
        {"quiet vmhome=/home/ana vmmode=engine vmshares=share0:/run/host/share0,share1:/run/host/share1\n",
         "/home/ana", "engine", {{"share0", "/run/host/share0"}, {"share1", "/run/host/share1"}}},
        {"console=hvc0 init=/sbin/vagent vmmode=sandbox", "", "sandbox", {}},
        // The kernel's quoting keeps a value with spaces together.
        {"vmhome=\"/home/ana maria\" vmmode=engine", "/home/ana maria", "engine", {}},
        {"\"vmhome=/home/q\"", "/home/q", "engine", {}},
        // What the engine escapes comes back as it was.
        {"vmhome=\"/home/a %22quoted%22 b\" vmmode=engine", "/home/a \"quoted\" b", "engine", {}},
        {"vmhome=/home/100%25 vmmode=engine", "/home/100%", "engine", {}},
        {"vmhome=/home/tab%09here/nl%0A", "/home/tab\there/nl\n", "engine", {}},
        {"vmhome=/home/odd%zz%4", "/home/odd%zz%4", "engine", {}},  // not escapes: kept
        {"vmhome=/home/x%00y", "", "engine", {}},  // a NUL can't be in a path
        {"vmshares=share0:/run/host/a%20b", "", "engine", {{"share0", "/run/host/a b"}}},
        // Values that can't be used are left out.
        {"vmhome=relative vmmode=other", "", "engine", {}},
        {"vmshares=share0:relative,bad/tag:/x,:/y,share2,share3:/ok", "", "engine", {{"share3", "/ok"}}},
        {"", "", "engine", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        BootOptions options = parse_boot_options(row.line);
        EXPECT_EQ(options.home, row.home);
        EXPECT_EQ(options.mode, row.mode);
        // vmshares is a comma list of tag:path pairs. A pair is dropped if its path is relative,
        // its tag holds / or is empty, or it has no colon, so only share3 survives in that row.
        EXPECT_EQ(options.shares, row.shares);
    }
}

TEST(BootOptions, ReadsTheBridgesToMakeAtBoot) {
    EXPECT_EQ(parse_boot_options("vmmode=engine").bridges, "");
    // vmbridges is kept as one decoded string, with %3B restored to ; and the quotes removed.
    EXPECT_EQ(parse_boot_options("vmhome=/h vmbridges=\"bridge docker0 172.17.0.1/16 172.17.0.0/16 "
                                 "02:42:ac:11:00:01 0 1 1500\" vmmode=engine")
                  .bridges,
              "bridge docker0 172.17.0.1/16 172.17.0.0/16 02:42:ac:11:00:01 0 1 1500");
    EXPECT_EQ(parse_boot_options("vmbridges=\"bridge a%3Bb\"").bridges, "bridge a;b");
}

}  // namespace
}  // namespace Torka::Containers
