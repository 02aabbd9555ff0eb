// main.cpp
// vagent: the container VM's init and agent.
//
//   vagent                                 as PID 1: set up the VM, serve vsock port 1024
//   vagent --serve-unix PATH [--docker-sock PATH --docker-upstream PATH]
//                                          serve the same protocol on a Unix socket, with no
//                                          set-up of the system (for tests on the host)
#include "AgentRequests.h"
#include "AgentServer.h"
#include "Fd.h"
#include "GuestInit.h"
#include "Log.h"
#include "Processes.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

using namespace Torka::Containers;

namespace {

// Each relay the agent runs (published ports, PROXY and UDP) holds two descriptors, and their
// limits allow hundreds per container at once: the 1024 the kernel gives init would run out
// long before those, and an agent out of descriptors can't take RUN or EXEC any more.
void raise_descriptor_limit() {
    constexpr rlim_t WANTED = 65536;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= WANTED) return;
    limit.rlim_cur = WANTED;
    if (limit.rlim_max < WANTED) limit.rlim_max = WANTED;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) log_line("raising the descriptor limit: %s", strerror(errno));
}

int usage() {
    fprintf(stderr,
            "usage: vagent                 (as the VM's init)\n"
            "       vagent --serve-unix PATH [--docker-sock PATH --docker-upstream PATH]\n");
    return 2;
}

int serve_on_host(const std::string& path, const std::string& docker_socket, const std::string& docker_upstream) {
    load_agent_settings();
    if (!docker_socket.empty()) {
        int listener = listen_unix_path(docker_socket, 0660);
        if (listener < 0) {
            fprintf(stderr, "vagent: %s: %s\n", docker_socket.c_str(), strerror(errno));
            return 1;
        }
        start_thread([listener, docker_upstream] {
            serve_relay(listener, [docker_upstream] { return connect_unix_path(docker_upstream); }, "docker.sock");
        });
    }
    int listener = listen_unix_path(path, 0600);
    if (listener < 0) {
        fprintf(stderr, "vagent: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    log_line("serving on %s", path.c_str());
    serve_agent(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: SIGCHLD is taken by the reaper thread alone, and a
    // peer that went away shows up as EPIPE instead of killing the agent.
    signal(SIGPIPE, SIG_IGN);
    start_reaper();

    if (getpid() == 1) {
        raise_descriptor_limit();
        run_init();
    }

    std::string serve_unix, docker_socket, docker_upstream;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        if (option == "--serve-unix") serve_unix = argv[++i];
        else if (option == "--docker-sock") docker_socket = argv[++i];
        else if (option == "--docker-upstream") docker_upstream = argv[++i];
        else return usage();
    }
    if (serve_unix.empty() || docker_socket.empty() != docker_upstream.empty()) return usage();
    return serve_on_host(serve_unix, docker_socket, docker_upstream);
}
