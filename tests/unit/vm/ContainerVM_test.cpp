/*
 * Unit tests for ContainerVM's pure helpers and for its behaviour when no VM can run: resource
 * clamping, temporary folder filtering, program lookup, idle time parsing, and start, stop and
 * connect calls on a stopped VM. Each test gets a fresh TestEngineFolder and makes its VM from it.
 * Environment variables are set before make_vm or before the call that reads them, and are unset
 * afterwards so later tests see defaults.
 */
#include "vm/ContainerVM.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "engine/Paths.h"
#include "vm/ContainerAgent.h"
#include "vm/PendingRemovals.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sys/wait.h>

namespace Torka::Containers {
namespace {

// ensure_running raises this message when the engine folder holds no kernel, which is the case in
// a fresh TestEngineFolder.
const std::string KERNEL_MISSING =
    "The Linux kernel containers run on isn't on this PC yet. Open Torka › Settings › Containers, which downloads it.";

// ------------------------------------------------------------------------------------------------------------
// Pure helpers

TEST(ContainerVMTest, Clamped) {
    // Memory is held between 512 and 1048576 and rounds down (1025 gives 1024, 513 gives 512).
    // CPUs are held between 1 and the host's count (64 on an 8-CPU host gives 8; -3 gives 1).
    struct Case {
        int memory_mb, cpus, host;
        int want_memory, want_cpus;
    } cases[] = {
        {300, 0, 8, 512, 1},
        {1025, 2, 8, 1024, 2},
        {2000000, 2, 8, 1048576, 2},
        {4096, 64, 8, 4096, 8},
        {4097, -3, 2, 4096, 1},
        {-7, 1, 1, 512, 1},
        {513, 1, 1, 512, 1},
        {1048577, 1, 4, 1048576, 1},
    };
    for (auto& c : cases) {
        auto clamped = ContainerVM::clamped(ContainerSettings(c.memory_mb, c.cpus), c.host);
        EXPECT_EQ(clamped.memory_mb, c.want_memory) << c.memory_mb;
        EXPECT_EQ(clamped.cpus, c.want_cpus) << c.cpus << " of " << c.host;
    }
}

// Each case lists the folders kept from the candidates, in order, given the home folder.
TEST(ContainerVMTest, TemporaryFolders) {
    struct Case {
        std::vector<std::string> candidates;
        std::string home;
        std::vector<std::string> kept;
    } cases[] = {
        {{"/var/tmp/x", "/tmp"}, "/home/u", {"/var/tmp/x", "/tmp"}},
        {{"/home/u/tmp", "/tmp"}, "/home/u", {"/tmp"}},  // the system's inside the home folder
        {{"/tmp", "/tmp"}, "/home/u", {"/tmp"}},         // the same folder once
        {{"/tmp/user", "/tmp"}, "/home/u", {"/tmp"}},    // inside another kept one
        {{"/", "/tmp"}, "/home/u", {"/tmp"}},
        {{"/home", "/tmp"}, "/home/u", {"/tmp"}},        // holds the home folder
        {{"/home/u", "/tmp"}, "/home/u", {"/tmp"}},
        {{"", "/tmp"}, "/home/u", {"/tmp"}},             // not a folder
        {{"/tmp", "/tmp"}, "/tmp/h", {}},
        {{"/tmpx", "/tmp"}, "/home/u", {"/tmpx", "/tmp"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(ContainerVM::temporary_folders(c.candidates, c.home), c.kept) << c.candidates[0] << " " << c.home;
    // Kept folders are numbered, and each number maps to its own share path inside the guest.
    EXPECT_EQ(ContainerVM::temporary_folder_in_vm(1), "/run/host/share1");
}

TEST(ContainerVMTest, ProgramLookup) {
    TestEngineFolder folder;
    ::setenv("TORKA_ENGINE_BIN", folder.root.c_str(), 1);
    EXPECT_EQ(ContainerVM::bin_folder(), folder.root);
    // Not in the bin folder: found on PATH; nowhere: the bin folder's path anyway.
    EXPECT_EQ(ContainerVM::program("sh"), *Subprocess::find_program("sh"));
    // When the program is found nowhere, the bin folder's path is still returned, so a later spawn
    // fails with that path.
    EXPECT_EQ(ContainerVM::program("no-such-helper-program"), folder.root + "/no-such-helper-program");
    folder.write(folder.root + "/sh", "#!/bin/sh\n");
    EXPECT_EQ(ContainerVM::program("sh"), *Subprocess::find_program("sh"));  // not executable
    ::chmod((folder.root + "/sh").c_str(), 0755);
    // A file in the bin folder wins over PATH only once it is executable.
    EXPECT_EQ(ContainerVM::program("sh"), folder.root + "/sh");
    ::unsetenv("TORKA_ENGINE_BIN");
    EXPECT_EQ(ContainerVM::machine(), "x86_64");
    // Commas are doubled so that a path can sit inside a comma-separated option list.
    EXPECT_EQ(ContainerVM::escaped("/a,b"), "/a,,b");
}

TEST(ContainerVMTest, RuntimeFolderNamedAfterTheEngineFolder) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    // The first 8 hex digits of the engine folder's SHA-256 keep the runtime folders of different
    // engine folders apart.
    EXPECT_EQ(vm->runtime(), folder.root + "/run/torka/containers-" + sha256_hex(folder.root).substr(0, 8));
}

TEST(ContainerVMTest, WaitForFile) {
    TestEngineFolder folder;
    std::string path = folder.root + "/late.sock";
    // The socket appears only after 0.1 s, so wait_for_file has to poll rather than check once.
    auto writer = std::async(std::launch::async, [&] {
        sleep_us(100000);
        folder.write(path, "");
    });
    ContainerVM::wait_for_file(path, "virtiofsd");
    writer.get();
    int64_t began = monotonic_us();
    try {
        ContainerVM::wait_for_file(folder.root + "/never.sock", "passt");
        FAIL() << "no error";
    } catch (const DockerError& error) {
        EXPECT_STREQ(error.what(), "The container VM's passt didn't start.");
    }
    // A file that never appears fails only after about 5 s of waiting, and the error names the
    // helper that was waited for.
    EXPECT_GE(monotonic_us() - began, 4900000);
}

TEST(ContainerVMTest, IdleTimeSetting) {
    struct Case {
        const char* value;
        int64_t idle;
    } cases[] = {
        {nullptr, 120000000}, {"10", 10000000}, {"2.5", 2500000}, {"0", 120000000},
        {"-4", 120000000},    {"x", 120000000}, {"5s", 120000000}, {"", 120000000},
    };
    TestEngineFolder folder;
    for (auto& c : cases) {
        if (c.value) ::setenv("TORKA_VM_IDLE_SECONDS", c.value, 1);
        else ::unsetenv("TORKA_VM_IDLE_SECONDS");
        EXPECT_EQ(folder.make_vm()->idle_time(), c.idle) << (c.value ? c.value : "unset");
    }
    ::unsetenv("TORKA_VM_IDLE_SECONDS");
}

TEST(ContainerVMTest, PropertiesOfAStoppedVm) {
    TestEngineFolder folder;
    auto vm = folder.make_vm(3000, 1);
    EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED);
    EXPECT_FALSE(vm->is_running());
    EXPECT_FALSE(vm->is_idle());
    // A boot count of 0 means the VM has never booted.
    EXPECT_EQ(vm->boot(), 0);
    EXPECT_EQ(vm->memory_mb(), 3000);  // the clamped settings while stopped
    EXPECT_EQ(vm->cpu_count(), 1);
    auto resources = vm->running_resources();
    EXPECT_FALSE(resources.running);
    EXPECT_EQ(resources.memory_mb, 0);
    EXPECT_EQ(resources.cpus, 0);
    EXPECT_FALSE(vm->usage().running);
    // Trimming runs once an hour, given in microseconds.
    EXPECT_EQ(vm->trim_interval(), 3600000000);
    vm->set_idle_time(5000000);
    EXPECT_EQ(vm->idle_time(), 5000000);
}

// ------------------------------------------------------------------------------------------------------------
// State machine without a guest image

TEST(ContainerVMTest, ConnectionsToAStoppedVm) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    // A stopped VM gives no connection for any timeout, including -1 and 3.
    EXPECT_EQ(vm->connect_if_running(1024, -1), nullptr);
    EXPECT_EQ(vm->connect_if_running(1024, 3), nullptr);
    EXPECT_EQ(vm->connect_quietly(1024), nullptr);
    try {
        // connect_now raises instead of returning null; the tail of the message varies, so only
        // its prefix is checked.
        vm->connect_now(1024, 100, false);
        FAIL() << "no error";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_EQ(std::string(error.what()).rfind("The container VM didn't take a connection: ", 0), 0u);
    }
    vm->trim_now(-1, 1000);  // does nothing, raises nothing
    EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED);
}

TEST(ContainerVMTest, CallersOfOneFailedStartShareItsError) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::vector<std::future<std::string>> callers;
    // Three callers race into one start attempt; each must get that attempt's error rather than a
    // partial result.
    for (int i = 0; i < 3; i++)
        callers.push_back(std::async(std::launch::async, [vm] {
            try {
                vm->ensure_running();
                return std::string("ran");
            } catch (const DockerError& error) {
                return std::string(error.what());
            }
        }));
    for (auto& caller : callers) EXPECT_EQ(caller.get(), KERNEL_MISSING);
    EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED);
    // A failed start does not count as a boot.
    EXPECT_EQ(vm->boot(), 0);
    // The failure was logged.
    auto log = folder.log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), KERNEL_MISSING), log.end());
}

TEST(ContainerVMTest, StartChecksInOrder) {
    TestEngineFolder folder;
    std::string vm_files = folder.root + "/VM/3";
    // A kernel file and a root image are placed so that the kernel check passes and the later
    // device checks are reached.
    folder.write(vm_files + "/vmlinuz", "not a kernel");
    folder.write(vm_files + "/root.ext4", "");
    struct Case {
        const char* accel;
        const char* vsock;
        std::string message;
    } cases[] = {
        // Asked for KVM where /dev/kvm can't be opened.
        {"kvm", "", "Containers run in a VM, which needs KVM: this PC's /dev/kvm can't be opened. Turn on "
                    "virtualization in its firmware settings, or set it up in Torka › Settings › Containers."},
        // The kernel's vsock asked for where /dev/vhost-vsock can't be opened.
        {"tcg", "kernel", "Containers' VM needs vsock, which this PC hasn't set up for you yet: open Torka › "
                          "Settings › Containers."},
    };
    // A case is skipped on a machine where its device opens, because the check it tests would then
    // pass.
    bool kvm_opens = ::access("/dev/kvm", R_OK | W_OK) == 0;
    bool vhost_opens = ::access("/dev/vhost-vsock", R_OK | W_OK) == 0;
    for (auto& c : cases) {
        if ((std::string(c.accel) == "kvm" && kvm_opens) || (std::string(c.vsock) == "kernel" && vhost_opens)) continue;
        ::setenv("TORKA_VM_ACCEL", c.accel, 1);
        ::setenv("TORKA_VM_VSOCK", c.vsock, 1);
        auto vm = folder.make_vm();
        try {
            vm->ensure_running();
            ADD_FAILURE() << "no error";
        } catch (const DockerError& error) {
            // The VM is made after the variables are set, so it reads that case's accelerator and
            // vsock choice.
            EXPECT_EQ(error.what(), c.message);
        }
        // No data disk yet: the checks come first.
        EXPECT_FALSE(path_exists(vm->paths().data_disk()));
    }
    ::unsetenv("TORKA_VM_ACCEL");
    ::unsetenv("TORKA_VM_VSOCK");
}

TEST(ContainerVMTest, StopOfAStoppedVmDoesNothing) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::atomic<int> stops{0};
    vm->set_on_stop([&] { stops++; });
    vm->stop();
    vm->stop_and_wait(100000);
    EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED);
    // stopped() is the notice that QEMU exited. With nothing running, it must not call the on_stop
    // callback.
    vm->stopped();  // QEMU died by itself while nothing ran: nothing to tell
    EXPECT_EQ(stops.load(), 0);
}

TEST(ContainerVMTest, RemovalsQueueOnlyWhileStopped) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    EXPECT_TRUE(vm->remove_at_next_start("/data/a"));
    EXPECT_TRUE(vm->remove_at_next_start("/data/b c"));
    // A path containing a newline is refused, because the queue file holds one path per line.
    EXPECT_FALSE(vm->remove_at_next_start("/data/x\n/data/y"));  // one path per line
    EXPECT_EQ(folder.read(vm->paths().pending_removals()), "/data/a\n/data/b c\n");
    struct stat info;
    ASSERT_EQ(::stat(vm->paths().pending_removals().c_str(), &info), 0);
    // The queue file is readable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ContainerVMTest, StopLeftoversKillsOnlyTheVmsHelpers) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    std::string runtime = vm->runtime();
    std::filesystem::create_directories(runtime);
    // A copy of sleep named like a helper, and a plain sleep that must survive.
    std::string fake_passt = folder.root + "/passt";
    // The helper is a copy of sleep named passt, so a process killed by name can be told apart
    // from the plain sleep.
    std::filesystem::copy_file(*Subprocess::find_program("sleep"), fake_passt);
    Subprocess::Options options;
    auto helper = Subprocess::spawn({fake_passt, "30"}, options);
    auto bystander = Subprocess::spawn({"sleep", "30"}, options);
    folder.write(runtime + "/passt.pid", std::to_string(helper->pid()) + "\n");
    folder.write(runtime + "/other.pid", std::to_string(bystander->pid()));
    folder.write(runtime + "/garbage.pid", "not a number");
    // A PID of 1, or one that does not parse, is dropped without any signal being sent.
    folder.write(runtime + "/init.pid", "1");
    folder.write(runtime + "/home.sock", "");
    vm->stop_leftovers();
    auto status = helper->wait_for(5000000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // The bystander's PID sits in a .pid file but it is not a helper, so it must still be running
    // after 0.2 s.
    EXPECT_FALSE(bystander->wait_for(200000));
    bystander->kill(SIGKILL);
    // Every .pid file is removed whatever happened to its process, while files of other kinds
    // stay.
    for (auto name : {"passt.pid", "other.pid", "garbage.pid", "init.pid"})
        EXPECT_FALSE(path_exists(runtime + "/" + name)) << name;
    EXPECT_TRUE(path_exists(runtime + "/home.sock"));
}

TEST(ContainerVMTest, SpawnedHelpersLiveInTheirOwnSession) {
    // The third argument becomes the child's TMPDIR, and the shell prints both it and its session
    // ID.
    auto process = ContainerVM::spawn_process({"sh", "-c", "echo $TMPDIR >&2; ps -o sid= -p $$ >&2"},
                                              Subprocess::Stream::PIPE, std::string("/some/tmp"));
    std::string output = read_all_fd(process->stderr_fd);
    process->wait();
    auto lines = split(strip(output), '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/some/tmp");
    // A session ID equal to the child's own PID shows that it started a new session.
    EXPECT_EQ(strip(lines[1]), std::to_string(process->pid()));  // the session leader is the child itself
    // A program that does not exist raises when spawned rather than yielding a process that fails
    // later.
    EXPECT_THROW(ContainerVM::spawn_process({"/no/such/program"}, Subprocess::Stream::DISCARD), std::system_error);
}

}  // namespace
}  // namespace Torka::Containers
