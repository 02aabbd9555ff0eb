// torka-unpack-race-probe: boots the real container VM on a temporary engine folder and races
// an image's removal against the unpacking of its root: once the unpack has begun (its
// scratch root exists in the VM), the image is removed. The removal must wait for the
// unpack and then take the finished root with it; afterwards the image can't be unpacked
// again. Driven by tests/e2e/test_image_crash.py. Exits 1 on a failure.
//
//   torka-unpack-race-probe IMAGE_FOLDER     (the folder holding vmlinuz and root.ext4)
#include "base/DockerError.h"
#include "base/Subprocess.h"
#include "base/Text.h"
#include "base/Time.h"
#include "engine/ContainerPaths.h"
#include "engine/Paths.h"
#include "images/ImageStore.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// Counts failed checks; main exits 0 only if it is still zero at the end of the run.
int failures = 0;

void check(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) failures++;
}

// A plain ustar archive of `count` small files in a few folders: enough that unpacking it
// under software emulation takes a while.
std::string layer_tar(int count) {
    // Headers are built by hand: name at 0 (at most 99 bytes, leaving a NUL), mode at 100, uid
    // 108, gid 116, size 124, mtime 136, checksum 148, type 156, "ustar" magic 257 and version
    // 263.
    std::string tar;
    auto member = [&](const std::string& name, char type, const std::string& data) {
        char header[512];
        std::memset(header, 0, sizeof header);
        std::memcpy(header, name.data(), std::min<size_t>(name.size(), 99));
        std::snprintf(header + 100, 8, "%07o", type == '5' ? 0755 : 0644);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(data.size()));
        std::snprintf(header + 136, 12, "%011o", 1700000000u);
        header[156] = type;
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        // The checksum is summed with its own field filled with spaces, as ustar requires, then
        // written as six octal digits and a NUL, leaving the eighth byte a space.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        std::snprintf(header + 148, 8, "%06o", sum);
        tar.append(header, sizeof header);
        tar += data;
        // Data is padded to whole 512-byte blocks: a 700-byte file takes (512 - 188) % 512 = 324
        // bytes of padding, 1024 in all.
        tar.append((512 - data.size() % 512) % 512, '\0');
    };
    // Ten folders of count / 10 files each; 3000 gives 300 files per folder, and a count below 10
    // gives empty folders.
    for (int folder = 0; folder < 10; folder++) {
        std::string dir = "d" + std::to_string(folder) + "/";
        member(dir, '5', "");
        for (int i = 0; i < count / 10; i++) member(dir + "f" + std::to_string(i), '0', std::string(700, 'x'));
    }
    // Two zero blocks of 512 bytes end the archive.
    tar.append(1024, '\0');
    return tar;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: torka-unpack-race-probe IMAGE_FOLDER\n");
        return 2;
    }
    std::string image_folder = argv[1];
    // mkdtemp needs a writable template ending in XXXXXX, so the string is copied into a
    // NUL-terminated buffer that it fills in.
    std::string pattern = Paths::home_folder() + "/.torka-unpack-probe-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = buffer.data();
    // Removes the temporary engine folder on every return after this point, ignoring errors; it
    // runs after the VM has been stopped.
    struct RemoveAtEnd {
        std::string folder;
        ~RemoveAtEnd() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remove_at_end{root};
    std::filesystem::create_directories(root + "/VM/3");
    std::filesystem::create_directories(root + "/Blobs");
    std::filesystem::create_directories(root + "/Transfers");
    std::filesystem::copy_file(image_folder + "/vmlinuz", root + "/VM/3/vmlinuz");
    // --sparse=always keeps the copied root disk from taking the full space of its holes.
    if (run_command({"cp", "--sparse=always", image_folder + "/root.ext4", root + "/VM/3/root.ext4"}).status != 0) {
        std::fprintf(stderr, "the root disk couldn't be copied\n");
        return 1;
    }
    ::unsetenv("TORKA_CONTAINERS_VM");

    ContainerPaths paths(root);
    auto vm = std::make_shared<ContainerVM>(paths, [] { return ContainerSettings(1024, 2); },
                                            [](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
    auto agent = std::make_shared<ContainerAgent>(vm);
    ImageStore store(paths, agent);

    std::string layer = layer_tar(3000);
    // The layer digest is taken over the plain tar and the image id over the config text, and both
    // blobs are written under those names before the image is registered.
    std::string layer_digest = "sha256:" + sha256_hex(layer);
    std::string config = R"({"architecture":"amd64","os":"linux","created":"2024-01-01T00:00:00Z","config":{}})";
    std::string id = "sha256:" + sha256_hex(config);
    std::ofstream(paths.blob(layer_digest), std::ios::binary) << layer;
    std::ofstream(paths.blob(id), std::ios::binary) << config;
    auto image = std::make_shared<DockerImage>(config, id, std::vector<ImageName>{ImageName("race:latest")},
                                               std::vector<std::string>{}, std::vector<std::string>{layer_digest},
                                               static_cast<int64_t>(layer.size()));
    store.register_image(image);
    std::string key = image->key();
    // The image's root path in the VM, quoted for the shell; its scratch root is the same path
    // with ".tmp".
    std::string quoted_root = ContainerAgent::quote("/data/images/" + key);

    int exit_code = 1;
    try {
        // The VM is started first so the polling shell below can run while the unpack thread
        // works.
        vm->ensure_running();
        std::string unpack_error;
        // Errors of the unpack are kept in unpack_error, which is read only after join.
        std::thread unpacking([&] {
            try {
                store.ensure_unpacked(*image);
            } catch (const std::exception& error) {
                unpack_error = error.what();
            }
        });
        // The removal comes while the scratch root is being filled.
        bool started = false;
        // Polls every 20 ms, for at most 300 seconds, until the scratch rootfs folder exists.
        int64_t until = monotonic_us() + 300'000'000;
        while (!started && monotonic_us() < until) {
            started = agent->shell("test -d " + quoted_root + ".tmp/rootfs").status == 0;
            if (!started) sleep_us(20'000);
        }
        check(started, "the unpack began");
        // The removal starts while the unpack runs; the checks below expect it to have waited for
        // the unpack and removed the finished root.
        auto answer = store.remove("race:latest", false);
        unpacking.join();
        check(unpack_error.empty(), "the unpack that began first finished: " + unpack_error);
        check(answer.size() == 2, "the image was removed");
        auto left = agent->shell("test ! -e " + quoted_root + " && test ! -e " + quoted_root + ".tmp");
        check(left.status == 0, "no root and no scratch root are left in the VM");

        // A late caller holding the removed image gets no new root.
        try {
            // This call is expected to throw a DockerError with status 404; any other exception
            // falls to the outer catch and counts as the probe stopping.
            store.ensure_unpacked(*image);
            check(false, "a removed image is not unpacked again");
        } catch (const DockerError& error) {
            check(error.status() == 404, std::string("a removed image is not unpacked again: ") + error.what());
        }
        check(agent->shell("test ! -e " + quoted_root + " && test ! -e " + quoted_root + ".tmp").status == 0,
              "still no root");
        exit_code = failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        check(false, std::string("the probe stopped: ") + error.what());
        // The VM's console log is printed to help see why the probe stopped.
        std::fprintf(stderr, "console log:\n%s\n", read_text_file(paths.console_log()).value_or("").c_str());
    }
    // Reached on every path after the try, so the VM is stopped, waiting at most 20 seconds,
    // before the engine folder is removed.
    vm->stop_and_wait(20'000'000);
    return exit_code;
}
