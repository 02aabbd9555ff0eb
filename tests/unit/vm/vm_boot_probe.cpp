// torka-vm-probe: boots the real container VM once on a temporary engine folder and walks the
// engine's side of it: the agent's requests, the VM's docker.sock, removals while running and
// while stopped, the idle stop and the stop. Prints what it measured; exits 1 on a failure.
//
//   torka-vm-probe IMAGE_FOLDER     (the folder holding vmlinuz and root.ext4)
//
// The root disk is copied (sparse) into the temporary engine folder: QEMU locks the one it
// boots. torka-vsock is found beside this program (the build puts both into <build>/bin).
#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"
#include "engine/ContainerPaths.h"
#include "engine/Paths.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// Set at static initialization, so say stamps each line with seconds since the program started:
// 1.5 s prints as "[   1.500]".
int64_t began = monotonic_us();
int failures = 0;
// say also runs inside the VM's log function, so lines are written one at a time under this lock.
std::mutex output_gate;

void say(const std::string& line) {
    std::lock_guard lock(output_gate);
    std::fprintf(stderr, "[%8.3f] %s\n", static_cast<double>(monotonic_us() - began) / 1e6, line.c_str());
}

// Each failure is counted, and any count above zero makes the exit status 1 at the end.
void check(bool ok, const std::string& what) {
    say(std::string(ok ? "ok    " : "FAIL  ") + what);
    if (!ok) failures++;
}

bool wait_for_state(ContainerVM& vm, EngineVmState wanted, int64_t timeout_us) {
    int64_t until = monotonic_us() + timeout_us;
    while (monotonic_us() < until) {
        if (vm.current_state() == wanted) return true;
        sleep_us(50000);
    }
    // One last look after the deadline, so a state reached during the final 50 ms sleep still
    // counts.
    return vm.current_state() == wanted;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: torka-vm-probe IMAGE_FOLDER\n");
        // Exit 2 marks a usage error, apart from a failed run (1).
        return 2;
    }
    std::string image = argv[1];
    std::string home = Paths::home_folder();
    std::string pattern = home + "/.torka-vm-probe-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = buffer.data();
    // Removes the temporary folder on every return after this point, including the early failures
    // below.
    struct RemoveAtEnd {
        std::string folder;
        ~RemoveAtEnd() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } remove_at_end{root};
    std::string vm_files = root + "/VM/3";
    std::filesystem::create_directories(vm_files);
    std::filesystem::copy_file(image + "/vmlinuz", vm_files + "/vmlinuz");
    // --sparse=always keeps the image's holes, so the copy doesn't take the disk's full size.
    auto copied = run_command({"cp", "--sparse=always", image + "/root.ext4", vm_files + "/root.ext4"});
    if (copied.status != 0) {
        std::fprintf(stderr, "the root disk couldn't be copied\n");
        return 1;
    }
    ::unsetenv("TORKA_CONTAINERS_VM");

    ContainerPaths paths(root);
    // 1024 MiB and 2 CPUs, which the running_resources check compares against after the boot.
    auto vm = std::make_shared<ContainerVM>(paths, [] { return ContainerSettings(1024, 2); },
                                            [](const std::string& line) { say("log: " + line); });
    // Counts on_stop calls, atomically since the VM may call it on another thread. Each later stop
    // expects the next number, up to 4.
    std::atomic<int> stops{0};
    vm->set_on_stop([&] { stops++; });
    vm->set_docker_socket_handler([](std::shared_ptr<GuestSocket> socket) {
        // A tiny HTTP server: read the request head, answer, close.
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto chunk = socket->read(4096);
            if (!chunk) break;
            request += *chunk;
        }
        // The body "engine" (Content-Length 6) is what the docker.sock check looks for.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nengine");
        socket->close();
    });
    ContainerAgent agent(vm);
    for (auto& warning : vm->warnings()) say("warning: " + warning);

    // 1. Boot and the first answer.
    int64_t start = monotonic_us();
    // On a failed boot the console log is printed so the guest's own output shows where it
    // stopped, and the VM is stopped before exiting.
    try {
        vm->ensure_running();
    } catch (const std::exception& error) {
        check(false, std::string("boot: ") + error.what());
        std::printf("console log:\n%s\n", read_text_file(paths.console_log()).value_or("").c_str());
        vm->stop_and_wait(10000000);
        return 1;
    }
    double boot_seconds = static_cast<double>(monotonic_us() - start) / 1e6;
    say("boot to PONG: " + std::to_string(boot_seconds) + " s");
    int64_t asked = monotonic_us();
    auto kernel = agent.shell("uname -r");
    double shell_ms = static_cast<double>(monotonic_us() - asked) / 1e3;
    check(kernel.status == 0 && !strip(kernel.output).empty(), "uname -r: " + strip(kernel.output));
    say("one SH request: " + std::to_string(shell_ms) + " ms");
    // boot() counts the VM's starts; the first successful start must be 1.
    check(vm->boot() == 1 && vm->is_running(), "boot 1 runs");
    auto resources = vm->running_resources();
    check(resources.running && resources.memory_mb == 1024 && resources.cpus == 2, "running resources 1024 MiB, 2");

    // 2. Requests.
    auto multi = agent.shell("echo one\necho two\nexit 3");
    // The agent puts a newline between the output and its marker, so output that ends with
    // its own newline keeps it.
    check(multi.output == "one\ntwo\n" && multi.status == 3, "multi-line command travels in Base64");
    std::vector<std::string> lines;
    // Each output line must reach the callback on its own; the 0.1 s sleeps space the lines apart
    // in time.
    int status = agent.shell_lines("for i in 1 2 3; do echo line$i; sleep 0.1; done", [&](const std::string& line) {
        lines.push_back(line);
        return true;
    });
    check(status == 0 && lines == std::vector<std::string>{"line1", "line2", "line3"}, "shell_lines");
    try {
        agent.run("echo broken >&2; exit 4", "The probe failed");
        check(false, "run with status 4 raises");
    } catch (const DockerError& error) {
        // rfind with position 0 is a starts-with test: the message must begin with the given text
        // followed by ": ".
        check(std::string(error.what()).rfind("The probe failed: ", 0) == 0, std::string("run raises: ") + error.what());
    }
    // The engine folder lies inside the home folder, so the same path exists in the VM only if the
    // home share works.
    auto home_listing = agent.shell("ls -d " + ContainerAgent::quote(root));
    check(home_listing.status == 0, "the home share reaches the engine folder in the VM");
    auto mounts = agent.shell("cat /proc/mounts").output;
    // /proc/mounts lines read "device mountpoint type ...", so the spaces anchor both the path and
    // the type.
    check(mounts.find(" " + home + " virtiofs ") != std::string::npos, "the home folder is a virtiofs mount");
    check(mounts.find(" /data ext4 ") != std::string::npos, "the data disk is mounted on /data");
    auto addresses = agent.shell("ip -4 -o addr show scope global").output;
    check(addresses.find("inet ") != std::string::npos, "the network has an address: " + strip(addresses));
    auto quiet = agent.shell_quietly("echo quiet", 5000);
    check(quiet && *quiet == "quiet", "shell_quietly while running");
    // A 300 ms limit against a 5 s sleep: the result must be empty, not "late".
    auto timed_out = agent.shell_quietly("sleep 5; echo late", 300);
    check(!timed_out, "shell_quietly gives up after its time");
    auto in_boot = agent.shell_if_running("echo boot", vm->boot());
    check(in_boot && in_boot->output == "boot", "shell_if_running in this boot");
    // With a boot number that isn't the current one, the result must be empty.
    check(!agent.shell_if_running("echo boot", vm->boot() + 1), "shell_if_running in another boot gives nothing");
    auto written = agent.send("WRITE /tmp/probe.txt", std::string("written\n"), -1);
    check(written && written->status == 0 && agent.shell("cat /tmp/probe.txt").output == "written\n", "WRITE");

    // 3. The VM's docker.sock reaches the engine's handler.
    try {
        // The guest's /run/docker.sock leads back to the handler set above, so this request makes
        // a round trip through the VM to the engine.
        auto socket = agent.proxy_path("/run/docker.sock");
        socket->write("GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n");
        // Half-closing marks the request as complete; read_to_end then reads until the handler
        // closes its side.
        socket->close_write();
        std::string answer = ContainerAgent::read_to_end(*socket);
        socket->close();
        check(answer.find("engine") != std::string::npos, "docker.sock in the VM reaches the engine");
    } catch (const std::exception& error) {
        check(false, std::string("docker.sock: ") + error.what());
    }

    // 4. Removals while running and while stopped.
    agent.shell("mkdir -p /data/probe/running /data/probe/stopped");
    agent.remove_in_vm("/data/probe/running");
    check(agent.shell("test -e /data/probe/running").status != 0, "removal while running");
    vm->stop_and_wait(10000000);
    sleep_us(200000);  // on_stop runs just after the state became STOPPED
    check(vm->current_state() == EngineVmState::STOPPED && stops.load() == 1, "stop; on_stop once");
    check(!path_exists(vm->runtime() + "/qemu.pid"), "pid files deleted");
    // With the VM stopped, the path is queued in the pending removals file, one path per line.
    agent.remove_in_vm("/data/probe/stopped");
    check(read_text_file(paths.pending_removals()).value_or("") == "/data/probe/stopped\n", "removal queued");
    start = monotonic_us();
    // This request starts the VM again. test -e prints 1 only if the queued removal ran before the
    // command.
    auto after = agent.shell("test -e /data/probe/stopped; echo $?");
    say("second boot and one request: " + std::to_string(static_cast<double>(monotonic_us() - start) / 1e6) + " s");
    check(strip(after.output) == "1" && vm->boot() == 2, "queued removal done at the next start");
    check(!path_exists(paths.pending_removals()), "pending removals file consumed");

    // 5. The idle stop.
    vm->set_idle_time(1000000);
    // With an idle time of 1 s, 1.2 s of quiet puts the VM past its idle time when check_idle_soon
    // asks.
    sleep_us(1200000);
    vm->check_idle_soon();
    int64_t idle_asked = monotonic_us();
    check(wait_for_state(*vm, EngineVmState::STOPPED, 30000000), "idle stop");
    sleep_us(200000);
    say("idle stop took " + std::to_string(static_cast<double>(monotonic_us() - idle_asked) / 1e6) + " s");
    check(stops.load() == 2, "on_stop after the idle stop");

    // 6. A request while the VM stops waits for the stop, then starts it again.
    agent.shell("true");
    // The shell call above started the VM again after the idle stop, so there is a running VM to
    // stop here.
    int before_stop = vm->boot();
    // stop doesn't wait, so the state is still STOPPING on the next line and the request below
    // arrives during the stop.
    vm->stop();
    check(vm->current_state() == EngineVmState::STOPPING, "stopping");
    auto again = agent.shell("echo again");
    check(strip(again.output) == "again" && vm->boot() == before_stop + 1, "a request during the stop boots the VM again");
    sleep_us(200000);
    check(stops.load() == 3, "on_stop after that stop");

    // 7. QEMU ends by itself: the VM counts as stopped and its helpers go.
    vm->set_idle_time(ContainerVM::DEFAULT_IDLE_TIME);
    // Back to the default, so no idle stop interferes while QEMU is killed.
    agent.shell("true");
    auto pid_text = read_text_file(vm->runtime() + "/qemu.pid");
    auto virtiofsd_text = read_text_file(vm->runtime() + "/virtiofsd.pid");
    check(pid_text && virtiofsd_text, "pid files of the third boot");
    // SIGKILL gives QEMU no chance to shut down in order. The VM has to notice on its own, call
    // on_stop once, end virtiofsd and delete the pid files.
    if (pid_text && virtiofsd_text) {
        ::kill(std::stoi(*pid_text), SIGKILL);
        check(wait_for_state(*vm, EngineVmState::STOPPED, 10000000), "stopped after QEMU was killed");
        sleep_us(500000);
        check(stops.load() == 4, "on_stop once after QEMU was killed");
        // Signal 0 only checks that the process exists; a nonzero result means virtiofsd is gone.
        check(::kill(std::stoi(*virtiofsd_text), 0) != 0, "virtiofsd ended with QEMU");
        check(!path_exists(vm->runtime() + "/qemu.pid"), "pid files deleted after QEMU was killed");
    }

    vm->stop_and_wait(10000000);
    std::error_code ignored;
    // The runtime folder is removed here; RemoveAtEnd clears only the engine folder.
    std::filesystem::remove_all(vm->runtime(), ignored);
    std::printf("boot-to-PONG %.3f s, SH round trip %.1f ms, failures %d\n", boot_seconds, shell_ms, failures);
    return failures == 0 ? 0 : 1;
}
