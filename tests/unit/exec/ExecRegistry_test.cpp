/*
 * Tests the rule for keeping an exec record. A record goes once its container is removed, made and
 * running records stay, and a finished one stays until FINISHED_KEPT_US microseconds have passed.
 */
#include "exec/ExecRegistry.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

TEST(ExecRegistry, KeepsWhatAClientMayStillAskFor) {
    const int64_t now = 100LL * 60 * 1000000;
    const int64_t kept = ExecRegistry::FINISHED_KEPT_US;
    struct Row {
        bool removed, running;
        std::optional<int64_t> finished;
        bool keeps;
    };
    // The boundary is inclusive: a record that finished exactly kept microseconds ago is kept, and
    // one microsecond more drops it.
    for (auto& row : std::vector<Row>{
             {false, false, std::nullopt, true},   // made, not started
             {false, true, std::nullopt, true},    // running
             {false, false, now - 1, true},        // just finished: its exit code is still read
             {false, false, now - kept, true},
             {false, false, now - kept - 1, false},
             {true, true, std::nullopt, false},    // its container is gone
             {true, false, std::nullopt, false},
         })
        EXPECT_EQ(ExecRegistry::keeps(row.removed, row.running, row.finished, now), row.keeps)
            << row.removed << row.running << row.finished.value_or(-1);
}

}  // namespace
}  // namespace Torka::Containers
