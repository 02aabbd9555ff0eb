#pragma once
// The client's end of a socket pair for the tests of the h2c upgrades and their gRPC error
// reply: it writes raw bytes and reads HTTP/1.1 heads and HTTP/2 frames, never waiting
// more than five seconds for anything.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Torka::Containers {

class Http2TestClient {
public:
    struct Frame {
        uint8_t type = 0, flags = 0;
        uint32_t stream = 0;
        std::string payload;
    };

    explicit Http2TestClient(int fd) : fd(fd) {}
    ~Http2TestClient() { ::close(fd); }
    Http2TestClient(const Http2TestClient&) = delete;
    Http2TestClient& operator=(const Http2TestClient&) = delete;

    bool send(const std::string& data) {
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Exactly `count` bytes; none when the stream ends or five seconds pass first.
    std::optional<std::string> read_exactly(size_t count) {
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (data.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watch{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - data.size()));
            if (got <= 0) return std::nullopt;
            data.append(buffer, static_cast<size_t>(got));
        }
        return data;
    }

    // An HTTP/1.1 head up to and with its empty line, read byte by byte so that nothing
    // after it is taken.
    std::optional<std::string> head() {
        std::string data;
        while (data.size() < 65536 && !data.ends_with("\r\n\r\n")) {
            auto byte = read_exactly(1);
            if (!byte) return std::nullopt;
            data += *byte;
        }
        return data;
    }

    std::optional<Frame> frame() {
        auto header = read_exactly(9);
        if (!header) return std::nullopt;
        auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*header)[i])); };
        Frame result;
        uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        result.type = static_cast<uint8_t>(byte(3));
        result.flags = static_cast<uint8_t>(byte(4));
        result.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7FFFFFFF;
        auto payload = read_exactly(length);
        if (!payload) return std::nullopt;
        result.payload = *payload;
        return result;
    }

    // True when the stream ends, with no byte before the end, within five seconds.
    bool sees_end() {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 5000) <= 0) return false;
        char byte;
        return ::read(fd, &byte, 1) == 0;
    }

    int fd;
};

}  // namespace Torka::Containers
