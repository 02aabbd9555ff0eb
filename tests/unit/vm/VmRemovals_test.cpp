/*
 * Checks that VmRemovals hands queued path and command pairs to its handler in the order they were
 * added. It also checks that the handler keeps being called after one call throws, and that drain
 * returns when nothing was queued.
 */
#include "vm/VmRemovals.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace Torka::Containers {
namespace {

TEST(VmRemovals, HandsItemsOverInOrderAndSurvivesAFailure) {
    std::mutex gate;
    std::vector<std::string> seen;
    VmRemovals removals([&](const std::string& path, const std::string& command) {
        {
            std::lock_guard lock(gate);
            seen.push_back(path + " " + command);
        }
        if (path == "/data/b") throw std::runtime_error("the VM went away");
    });
    removals.add("/data/a", "rm a");
    removals.add("/data/b", "rm b");
    removals.add("/data/c", "rm c");
    removals.drain();
    // The list is read under the handler's own lock, so its writes are seen whichever thread ran
    // them.
    std::lock_guard lock(gate);
    EXPECT_EQ(seen, (std::vector<std::string>{"/data/a rm a", "/data/b rm b", "/data/c rm c"}));
}

TEST(VmRemovals, DrainWithoutItemsReturnsAtOnce) {
    VmRemovals removals([](const std::string&, const std::string&) {});
    removals.drain();
}

}  // namespace
}  // namespace Torka::Containers
