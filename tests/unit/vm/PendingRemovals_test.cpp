#include "vm/PendingRemovals.h"

#include "vm/ContainerVM.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace Torka::Containers {
namespace {

using Batches = std::vector<std::string>;

TEST(PendingRemovals, OnlyWholeLinesAreRemoved) {
    struct Case {
        std::string file;
        Batches batches;
    } cases[] = {
        // A crash while "/data/images/<key>\n" was appended can leave its first part: that
        // text names every image root and must never be taken for a path.
        {"/data/containers/abc\n/data/images/", {"'/data/containers/abc'"}},
        {"/data/images/", {}},
        {"/data/a\n/data/b", {"'/data/a'"}},
        {"/data/a\n/data/b\n", {"'/data/a' '/data/b'"}},
        // Control characters never come from the engine: such a line is damage.
        {std::string("/data/a\0b\n", 10), {}},
        {"/data/a\r\n/data/b\tc\n/data/d\x7f\n", {}},
    };
    for (auto& c : cases) EXPECT_EQ(pending_removal_batches(c.file), c.batches) << c.file;
}

TEST(PendingRemovals, AQueuedRemovalCutsOffATornLineFirst) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::string file = vm->paths().pending_removals();
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        {"/data/containers/abc\n/data/images/", "/data/containers/abc\n/data/images/k\n"},
        {"/data/ima", "/data/images/k\n"},
        {"/data/x\n", "/data/x\n/data/images/k\n"},
        {"", "/data/images/k\n"},  // a new file, private to the engine
    };
    for (auto& c : cases) {
        if (c.before.empty()) ::unlink(file.c_str());
        else folder.write(file, c.before);
        EXPECT_TRUE(vm->remove_at_next_start("/data/images/k"));
        EXPECT_EQ(folder.read(file), c.after) << c.before;
        EXPECT_EQ(pending_removal_batches(folder.read(file)).size(), 1u);
    }
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(vm->remove_at_next_start("/data/a\n/data/b"));
}

}  // namespace
}  // namespace Torka::Containers
