// torka-vsock: the socket device of a VM, as a vhost-user back-end for QEMU,
// for hosts without a usable /dev/vhost-vsock. One process per VM.
//
// Usage:
//   torka-vsock --socket <dev.sock> --guest-cid <N> --uds-path <base.sock>
//               [--pid-file <file>] [--verbose]
//
//   --socket    the vhost-user socket we create and listen on; QEMU connects
//               to it with -chardev socket,id=vs,path=<dev.sock>
//               -device vhost-user-vsock-pci,chardev=vs. It appears only once
//               it accepts connections, so a caller can wait for the file.
//   --guest-cid the guest's context id (3 to 4294967294), read by the guest
//               from the device's configuration space.
//   --uds-path  the host side, by the hybrid vsock convention:
//               * to reach guest port P, connect to <base.sock>, write
//                 "CONNECT P\n" and read "OK <host port>\n"; then the
//                 connection is the stream. When the guest refuses or resets
//                 the connection, or does not answer within 10 s, the socket
//                 is closed without the OK line.
//               * a guest connection to CID 2, port P is connected to the Unix
//                 socket <base.sock>_P; when nothing listens there the guest
//                 gets a reset.
//               Half closes carry over in both directions.
//   --pid-file  our process id is written there (and the file removed at exit).
//   --verbose   logs every vhost-user message and vsock packet to stderr.
//
// The process exits with status 0 when QEMU hangs up or on SIGTERM, SIGINT or
// SIGHUP; it also asks for SIGTERM when its parent dies. Status 2 is a usage
// error, 1 a failure to start.
#include "EventLoop.h"
#include "VhostUserBackend.h"
#include "VsockDevice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

using namespace Torka::Containers;

namespace {

struct Arguments {
    std::string socket_path;
    std::string uds_path;
    std::string pid_file;
    uint64_t guest_cid = 0;
    bool verbose = false;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "torka-vsock: %s\n", problem);
    std::fprintf(stderr,
                 "usage: torka-vsock --socket <dev.sock> --guest-cid <N> --uds-path <base.sock> "
                 "[--pid-file <file>] [--verbose]\n");
    std::exit(2);
}

std::optional<uint64_t> parse_cid(std::string_view text) {
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    // 0, 1 and 2 are reserved (2 is the host), and so is 0xffffffff.
    if (value < 3 || value >= 0xffffffffull)
        return std::nullopt;
    return value;
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    bool have_cid = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool inline_value = false;
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        auto take = [&]() -> std::string_view {
            if (inline_value)
                return value;
            if (i + 1 >= argc)
                usage(("missing value for " + std::string(arg)).c_str());
            return argv[++i];
        };
        if (arg == "--socket") {
            args.socket_path = take();
        } else if (arg == "--uds-path") {
            args.uds_path = take();
        } else if (arg == "--pid-file") {
            args.pid_file = take();
        } else if (arg == "--guest-cid") {
            std::optional<uint64_t> cid = parse_cid(take());
            if (!cid)
                usage("--guest-cid must be a number from 3 to 4294967294");
            args.guest_cid = *cid;
            have_cid = true;
        } else if (arg == "--verbose" && !inline_value) {
            args.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage("the socket device of a VM, as a vhost-user back-end");
        } else {
            usage(("unknown argument " + std::string(argv[i])).c_str());
        }
    }
    if (args.socket_path.empty() || args.uds_path.empty() || !have_cid)
        usage("--socket, --guest-cid and --uds-path are required");
    return args;
}

void write_pid_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "torka-vsock: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::string text = std::to_string(getpid()) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

void remove_pid_file(const std::string& path) {
    // Only while it still names us: a newer instance may have taken it over.
    char buffer[32] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n > 0 && std::to_string(getpid()) + "\n" == std::string(buffer, static_cast<size_t>(n)))
        unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args = parse_arguments(argc, argv);

    // The engine sets this for its children too; set it here as well so that
    // we never outlive whoever started us, however we were started.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "torka-vsock: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    if (!args.pid_file.empty())
        write_pid_file(args.pid_file);

    int status = 0;
    try {
        EventLoop loop;
        loop.add(signal_fd, EPOLLIN, [&](uint32_t) {
            signalfd_siginfo info;
            while (read(signal_fd, &info, sizeof info) == sizeof info) {
            }
            loop.quit(0);
        });

        VsockDevice::Options options;
        options.guest_cid = args.guest_cid;
        options.uds_path = args.uds_path;
        options.verbose = args.verbose;
        VsockDevice device(loop, options);
        VhostUserBackend backend(loop, device, args.guest_cid, args.verbose);
        backend.set_on_disconnect([&] { loop.quit(0); });
        loop.set_after_batch([&] { device.run_pending(); });

        // The host socket first: once the vhost-user socket exists, whoever
        // waited for it may use both.
        device.listen_host();
        backend.listen(args.socket_path);
        status = loop.run();
        loop.remove(signal_fd);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "torka-vsock: %s\n", error.what());
        status = 1;
    }
    close(signal_fd);
    if (!args.pid_file.empty())
        remove_pid_file(args.pid_file);
    return status;
}
