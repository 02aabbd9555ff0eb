// What reaches the disk, and in which order, when blobs, records and pending removals are
// written. This executable puts its own fsync, rename and renameat2 in front of the C
// library's (they forward to it) and notes each call with the path it concerns, so the
// order of "sync the bytes, give them their name, sync the name" can be checked.
#include "images/ImageStore.h"

#include "base/Text.h"
#include "engine/ContainerPaths.h"
#include "images/Registry.h"
#include "LoopbackServer.h"
#include "../vm/vm_test_support.h"
#include "vm/ContainerVM.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace {

// Guards calls, since the wrapped functions can be called from any thread in the process.
std::mutex calls_gate;
std::vector<std::string> calls;  // "sync PATH" or "rename FROM -> TO"

void note(std::string call) {
    std::lock_guard lock(calls_gate);
    calls.push_back(std::move(call));
}

// Reads the /proc/self/fd link to name the file behind fd; "?" when readlink fails, and the
// returned length is used because readlink writes no terminating null.
std::string path_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length < 0 ? "?" : std::string(target, static_cast<size_t>(length));
}

template <typename F>
F real(const char* name) {
    // RTLD_NEXT skips this executable's own definition and finds the next one, the C library's,
    // which the wrappers forward to.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    // The lookup runs once, on the first call; the call is noted before forwarding, so a failing
    // call is still listed.
    static auto next = real<int (*)(int)>("fsync");
    note("sync " + path_of(fd));
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    note(std::string("rename ") + from + " -> " + to);
    return next(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    // renameat2 is noted in the same "rename FROM -> TO" form as rename, so one matcher covers
    // both; the directory descriptors are not resolved, so relative names appear as given.
    note(std::string("rename ") + from + " -> " + to);
    return next(from_dir, from, to_dir, to, flags);
}

namespace Torka::Containers {
namespace {

class DurableWrites : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp gives each test a fresh folder, and clearing calls under the lock keeps earlier
        // tests' calls out of the search.
        char pattern[] = "/tmp/durable-writes-XXXXXX";
        root = ::mkdtemp(pattern);
        std::filesystem::create_directories(root + "/Blobs");
        std::lock_guard lock(calls_gate);
        calls.clear();
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    static std::vector<std::string> noted() {
        std::lock_guard lock(calls_gate);
        return calls;
    }
    // The position of the first noted call for which `matches` holds, after `from`; -1 when none.
    static long find(const std::function<bool(const std::string&)>& matches, long from = -1) {
        auto seen = noted();
        // With from at its default of -1 the scan starts at position 0.
        for (size_t i = static_cast<size_t>(from + 1); i < seen.size(); i++)
            if (matches(seen[i])) return static_cast<long>(i);
        return -1;
    }
    static std::string dump() { return join(noted(), "\n"); }

    std::string root;
};

TEST_F(DurableWrites, ADownloadedBlobIsSyncedBeforeItsNameAndItsNameBeforeTheReturn) {
    const std::string layer = "layer bytes that a record will name";
    const std::string digest = "sha256:" + sha256_hex(layer);
    // The loopback registry answers every request with the layer bytes, so the download's digest
    // matches.
    LoopbackServer registry([&](const LoopbackServer::Request&) {
        return LoopbackServer::response(200, layer, {{"Content-Type", "application/octet-stream"}});
    });
    ContainerPaths paths(root);
    std::string target = paths.blob(digest);
    Registry(ImageName("127.0.0.1:" + std::to_string(registry.port()) + "/app"), {}).download(digest, target);

    long placed = find([&](const std::string& call) { return call.starts_with("rename ") && call.ends_with(" -> " + target); });
    ASSERT_GE(placed, 0) << dump();
    // Dropping the 7-character "rename " prefix and everything from " -> " on leaves the temporary
    // path the bytes were written under.
    std::string temporary = noted()[static_cast<size_t>(placed)].substr(7);
    temporary = temporary.substr(0, temporary.find(" -> "));
    long synced = find([&](const std::string& call) { return call == "sync " + temporary; });
    // The folder sync is only searched for after the rename, since a sync before it would not make
    // the new name durable.
    long folder = find([&](const std::string& call) { return call == "sync " + paths.blobs(); }, placed);
    EXPECT_GE(synced, 0) << "the bytes are synced\n" << dump();
    EXPECT_LT(synced, placed) << "before they get the blob's name\n" << dump();
    EXPECT_GT(folder, placed) << "and the name is synced too\n" << dump();
}

TEST_F(DurableWrites, KeptDocumentsAndConfigsAreSyncedUnderTheirNames) {
    ImageStore store{ContainerPaths(root), nullptr};
    auto digest = store.keep_document(R"({"schemaVersion":2})");
    ASSERT_TRUE(digest);
    std::string config = R"({"architecture":"amd64","os":"linux"})";
    std::string id = "sha256:" + sha256_hex(config);
    ASSERT_TRUE(store.keep_config(config, id));
    ContainerPaths paths(root);
    // Both the kept document and the kept config must be renamed into place and followed by a sync
    // of the blob folder.
    for (auto& name : {paths.blob(*digest), paths.blob(id)}) {
        long placed =
            find([&](const std::string& call) { return call.starts_with("rename ") && call.ends_with(" -> " + name); });
        ASSERT_GE(placed, 0) << dump();
        EXPECT_GT(find([&](const std::string& call) { return call == "sync " + paths.blobs(); }, placed), placed)
            << name << "\n" << dump();
    }
}

TEST_F(DurableWrites, AQueuedRemovalIsSyncedBeforeItIsPromised) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::string file = vm->paths().pending_removals();
    // Queuing a removal writes the pending-removals file, which must be synced before the call
    // reports success.
    ASSERT_TRUE(vm->remove_at_next_start("/data/images/abc"));
    EXPECT_GE(find([&](const std::string& call) { return call == "sync " + file; }), 0) << dump();
    // The file was new: its name in the engine folder is synced as well.
    EXPECT_GE(find([&](const std::string& call) { return call == "sync " + folder.root; }), 0) << dump();
}

}  // namespace
}  // namespace Torka::Containers
