#pragma once
// A connected pair for driving an HttpConnection as a client would: bytes written
// to `client` are what the connection reads, and what it writes arrives there.
#include "http/HttpConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Torka::Containers::Testing {

struct HttpTestPeer {
    int client = -1;
    std::shared_ptr<HttpConnection> connection;
    std::thread writer;

    HttpTestPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        client = fds[0];
        connection = std::make_shared<HttpConnection>(fds[1]);
    }
    ~HttpTestPeer() {
        if (writer.joinable()) writer.join();
        if (client >= 0) ::close(client);
    }

    // Sends `bytes` from a thread (so inputs larger than the socket buffer work), then
    // ends the client's sending side when `then_end` is set.
    void send(std::string bytes, bool then_end = true) {
        if (writer.joinable()) writer.join();
        writer = std::thread([this, bytes = std::move(bytes), then_end] {
            std::string_view rest = bytes;
            while (!rest.empty()) {
                ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) break;
                rest.remove_prefix(static_cast<size_t>(sent));
            }
            if (then_end) ::shutdown(client, SHUT_WR);
        });
    }
    void finish_sending() {
        if (writer.joinable()) writer.join();
    }

    // Everything the connection wrote, up to the end of its sending side.
    std::string received_all() {
        std::string all;
        char buffer[65536];
        while (true) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            all.append(buffer, static_cast<size_t>(got));
        }
        return all;
    }
    // What the connection wrote so far, after it ended its sending side.
    std::string answer() {
        connection->close_write();
        return received_all();
    }
};

}  // namespace Torka::Containers::Testing
