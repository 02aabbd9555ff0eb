#pragma once
// Shared fixtures of the vm unit tests: a connected socket pair whose one end is a GuestSocket
// (the engine's side) and whose other end the test drives as the agent, and a temporary engine
// folder in the home folder with its own runtime folder.
#include "engine/ContainerPaths.h"
#include "vm/ContainerVM.h"
#include "vm/GuestSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

class SocketPair {
public:
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        engine = fds[0];
        peer = fds[1];
    }
    ~SocketPair() {
        close_peer();
        if (engine >= 0) ::close(engine);
    }

    // The engine's end as a GuestSocket (once; the socket owns the descriptor from then on).
    std::shared_ptr<GuestSocket> engine_socket(Closed on_close = {}) {
        int fd = engine;
        engine = -1;
        return std::make_shared<GuestSocket>(fd, std::move(on_close));
    }

    void write_peer(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += static_cast<size_t>(sent);
        }
    }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    // What arrives at the peer until the engine's end half-closes (saw_end) or nothing more
    // comes for `quiet`.
    std::string read_peer_until_end_or(std::chrono::milliseconds quiet, bool& saw_end) {
        std::string received;
        saw_end = false;
        while (true) {
            pollfd watched{peer, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(quiet.count())) <= 0) return received;
            char chunk[4096];
            ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
            if (got <= 0) {
                saw_end = true;
                return received;
            }
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    std::string read_peer_all() {
        bool ended;
        return read_peer_until_end_or(std::chrono::milliseconds(2000), ended);
    }

    int engine = -1;
    int peer = -1;
};

// A temporary engine folder inside the home folder (the engine insists on that), with the
// runtime folder pointed into it. No guest image: a start fails at its first check.
class TestEngineFolder {
public:
    TestEngineFolder() {
        const char* home = ::getenv("HOME");
        std::string pattern = std::string(home && *home ? home : "/tmp") + "/.torka-vm-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp");
        root = buffer.data();
        std::filesystem::create_directories(root + "/run");
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::unsetenv("TORKA_CONTAINERS_VM");
    }
    ~TestEngineFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::shared_ptr<ContainerVM> make_vm(int memory_mb = 1024, int cpus = 1) {
        return std::make_shared<ContainerVM>(
            ContainerPaths(root), [memory_mb, cpus] { return ContainerSettings(memory_mb, cpus); },
            [store = log_store](const std::string& line) {
                std::lock_guard lock(store->gate);
                store->lines.push_back(line);
            });
    }

    std::string read(const std::string& path) const {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    void write(const std::string& path, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_store->gate);
        return log_store->lines;
    }

    // Shared with the VMs' log functions, which may outlive the folder on a late thread.
    struct LogStore {
        std::mutex gate;
        std::vector<std::string> lines;
    };
    std::string root;
    std::shared_ptr<LogStore> log_store = std::make_shared<LogStore>();
};

}  // namespace Torka::Containers
