#include "vm/PendingRemovals.h"

#include "base/Text.h"
#include "vm/ContainerVM.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

using Batches = std::vector<std::string>;

TEST(PendingRemovals, OnlySafePathsBelowData) {
    struct Case {
        std::string line;
        bool used;
    } cases[] = {
        {"/data/x", true},
        {"/data/containers/abc/rootfs", true},
        {"/data/it's here", true},
        {"/data/..x", true},  // a name that begins with dots is not a parent reference
        {"/etc/passwd", false},
        {"/data/../y", false},
        {"/data/a/..", false},  // ".." as the last component, caught with the added "/"
        {"/data/a/.", false},
        {"/data/./a", false},
        {"/data", false},
        {"/data/", false},   // the whole data disk
        {"/data//", false},
        {"data/x", false},
        {"/database/x", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_pending_removal(c.line), c.used) << c.line;
}

TEST(PendingRemovals, BatchesQuoteAndSkip) {
    EXPECT_EQ(pending_removal_batches("/data/x\n/etc/passwd\n/data/../y\n"), std::vector<std::string>{"'/data/x'"});
    EXPECT_EQ(pending_removal_batches("/data/a\n\n/data/it's\n"), std::vector<std::string>{"'/data/a' '/data/it'\\''s'"});
    EXPECT_TRUE(pending_removal_batches("").empty());
    EXPECT_TRUE(pending_removal_batches("/etc/x\n").empty());
}

TEST(PendingRemovals, BatchesStayBelowTheLineLimit) {
    // Quoted, each path is 1000 bytes, 1001 with its separator. After 46 paths the 47th still
    // joins (46 * 1001 + 1000 = 47046 < 48001); the 48th would not (47 * 1001 + 1000 = 48047).
    std::string path = "/data/" + std::string(992, 'p');  // 998 bytes, 1000 quoted
    std::string file;
    for (int i = 0; i < 100; i++) file += path + "\n";
    auto batches = pending_removal_batches(file);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(split(batches[0], ' ').size(), 47u);
    EXPECT_EQ(split(batches[1], ' ').size(), 47u);
    EXPECT_EQ(split(batches[2], ' ').size(), 6u);
    for (auto& batch : batches) EXPECT_LT(batch.size(), 48001u);

    // A single path longer than the limit still forms its own batch.
    std::string huge = "/data/" + std::string(50000, 'h');
    auto alone = pending_removal_batches("/data/a\n" + huge + "\n/data/b\n");
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(alone[0], "'/data/a'");
    EXPECT_EQ(alone[2], "'/data/b'");
}

TEST(PendingRemovals, Command) {
    EXPECT_EQ(pending_removal_command("'/data/a' '/data/b'"),
              "mkdir -p /data/.trash; t=$(mktemp -d /data/.trash/XXXXXX) || t=; i=0; for p in '/data/a' '/data/b'; "
              "do i=$((i+1)); { [ -n \"$t\" ] && mv \"$p\" \"$t/$i\" 2>/dev/null; } || rm -rf \"$p\"; done; exit 0");
}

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

TEST(PendingRemovals, ADoneRemovalLeavesTheFile) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::string file = vm->paths().pending_removals();
    struct Case {
        std::string before;
        std::optional<std::string> after;  // none: the file is gone
    } cases[] = {
        {"/data/containers/a\n/data/images/k\n/data/containers/a\n", "/data/images/k\n"},
        {"/data/containers/a\n", std::nullopt},
        {"/data/images/k\n", "/data/images/k\n"},
        // A torn line is dropped with the rest of what isn't a whole line.
        {"/data/images/k\n/data/conta", "/data/images/k\n"},
        // A longer path that starts with the same text stays.
        {"/data/containers/ab\n/data/containers/a\n", "/data/containers/ab\n"},
    };
    for (auto& c : cases) {
        folder.write(file, c.before);
        vm->removal_done("/data/containers/a");
        if (c.after) EXPECT_EQ(folder.read(file), *c.after) << c.before;
        else EXPECT_NE(::access(file.c_str(), F_OK), 0) << c.before;
    }
    // Nothing noted: nothing made.
    ::unlink(file.c_str());
    EXPECT_TRUE(drop_pending_removal(file, "/data/containers/a"));
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
    // A removal noted while the VM runs is kept until it is done.
    EXPECT_TRUE(vm->note_removal("/data/containers/b"));
    EXPECT_EQ(folder.read(file), "/data/containers/b\n");
    EXPECT_FALSE(vm->note_removal("/data/a\n/data/b"));
}

}  // namespace
}  // namespace Torka::Containers
