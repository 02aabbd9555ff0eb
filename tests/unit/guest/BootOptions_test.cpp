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
    const std::vector<Row> rows = {
        {"console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/sbin/vagent quiet loglevel=3 vmhome=/home/ana vmmode=engine",
         "/home/ana", "engine", {}},
        {"quiet vmhome=/home/ana vmmode=engine vmshares=share0:/run/host/share0,share1:/run/host/share1\n",
         "/home/ana", "engine", {{"share0", "/run/host/share0"}, {"share1", "/run/host/share1"}}},
        {"console=hvc0 init=/sbin/vagent vmmode=sandbox", "", "sandbox", {}},
        // The kernel's quoting keeps a value with spaces together.
        {"vmhome=\"/home/ana maria\" vmmode=engine", "/home/ana maria", "engine", {}},
        {"\"vmhome=/home/q\"", "/home/q", "engine", {}},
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
        EXPECT_EQ(options.shares, row.shares);
    }
}

}  // namespace
}  // namespace Torka::Containers
