#include "images/GrpcErrorReply.h"

#include "base/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace Torka::Containers {

namespace {

// The client's bytes: first those read before the exchange began, then what the
// connection brings. Holds only what the current frame needs; payloads that nobody
// reads are skipped without being kept.
class FrameInput {
public:
    FrameInput(Duplex& client, std::string_view pending) : client(client), buffer(pending) {}

    // True once `count` bytes are buffered; false when the client's stream ends first.
    bool need(size_t count) {
        while (available() < count)
            if (!fill()) return false;
        return true;
    }
    // The next `count` bytes, which need() made available; valid until the next call.
    std::string_view take(size_t count) {
        std::string_view piece(buffer.data() + start, count);
        start += count;
        return piece;
    }
    bool skip(uint64_t count) {
        while (count > 0) {
            if (available() == 0 && !fill()) return false;
            size_t step = static_cast<size_t>(std::min<uint64_t>(count, available()));
            start += step;
            count -= step;
        }
        return true;
    }

private:
    size_t available() const { return buffer.size() - start; }
    bool fill() {
        buffer.erase(0, start);
        start = 0;
        char chunk[16384];
        size_t got = client.read_into(chunk);
        if (got == 0) return false;
        buffer.append(chunk, got);
        return true;
    }

    Duplex& client;
    std::string buffer;
    size_t start = 0;  // the unread bytes are buffer[start, end)
};

uint32_t big_endian(std::string_view bytes) {
    uint32_t value = 0;
    for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// The exchange itself, without the time limit.
void answer(Duplex& client, std::string_view pending, const std::string& block) {
    FrameInput input(client, pending);
    if (!input.need(GrpcErrorReply::CLIENT_PREFACE.size()) ||
        input.take(GrpcErrorReply::CLIENT_PREFACE.size()) != GrpcErrorReply::CLIENT_PREFACE)
        return;
    if (!client.write(GrpcErrorReply::frame(GrpcErrorReply::SETTINGS, 0, 0, {}))) return;

    std::set<uint32_t> answered;
    while (input.need(GrpcErrorReply::FRAME_HEADER_SIZE)) {
        std::string_view header = input.take(GrpcErrorReply::FRAME_HEADER_SIZE);
        uint32_t length = big_endian(header.substr(0, 3));
        auto type = static_cast<uint8_t>(header[3]);
        auto flags = static_cast<uint8_t>(header[4]);
        uint32_t stream = big_endian(header.substr(5, 4)) & 0x7FFFFFFF;

        if (type == GrpcErrorReply::PING && !(flags & GrpcErrorReply::ACK)) {
            // A PING's payload is always 8 bytes; anything else is a broken connection.
            if (length != 8 || !input.need(8)) return;
            if (!client.write(GrpcErrorReply::frame(GrpcErrorReply::PING, GrpcErrorReply::ACK, 0, input.take(8))))
                return;
            continue;
        }
        if (!input.skip(length)) return;
        if (type == GrpcErrorReply::GOAWAY) return;
        std::string reply;
        if (type == GrpcErrorReply::HEADERS && stream != 0 && !answered.contains(stream)) {
            if (answered.size() >= GrpcErrorReply::STREAM_LIMIT) return;
            answered.insert(stream);
            reply = GrpcErrorReply::frame(GrpcErrorReply::HEADERS,
                                          GrpcErrorReply::END_STREAM | GrpcErrorReply::END_HEADERS, stream, block);
        } else if (type == GrpcErrorReply::SETTINGS && !(flags & GrpcErrorReply::ACK)) {
            reply = GrpcErrorReply::frame(GrpcErrorReply::SETTINGS, GrpcErrorReply::ACK, 0, {});
        }
        if (!reply.empty() && !client.write(reply)) return;
    }
}

}  // namespace

std::string GrpcErrorReply::frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    auto length = static_cast<uint32_t>(payload.size());
    std::string out;
    out.reserve(FRAME_HEADER_SIZE + payload.size());
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    stream &= 0x7FFFFFFF;  // the reserved bit is always sent as 0
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
    out.append(payload);
    return out;
}

void GrpcErrorReply::append_integer(std::string& out, uint64_t value, int prefix_bits, uint8_t first_byte) {
    const uint64_t limit = (uint64_t{1} << prefix_bits) - 1;
    if (value < limit) {
        out += static_cast<char>(first_byte | static_cast<uint8_t>(value));
        return;
    }
    out += static_cast<char>(first_byte | static_cast<uint8_t>(limit));
    value -= limit;
    while (value >= 128) {
        out += static_cast<char>(0x80 | (value & 0x7F));
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void GrpcErrorReply::append_string(std::string& out, std::string_view text) {
    append_integer(out, text.size(), 7);  // the top bit (Huffman) stays clear
    out.append(text);
}

std::string GrpcErrorReply::escape_message(std::string_view message) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    message = message.substr(0, std::min(message.size(), MESSAGE_LIMIT));
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '%') {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string GrpcErrorReply::header_block(std::string_view message) {
    std::string block;
    block += static_cast<char>(0x88);  // indexed: ":status: 200"
    // Literal without indexing, name from static entry 31 ("content-type"): a 4-bit prefix.
    append_integer(block, 31, 4, 0x00);
    append_string(block, "application/grpc");
    // Literals without indexing with new names: the byte 0, then name and value.
    block += '\0';
    append_string(block, "grpc-status");
    append_string(block, std::to_string(GRPC_UNAVAILABLE));
    block += '\0';
    append_string(block, "grpc-message");
    append_string(block, escape_message(message));
    return block;
}

void GrpcErrorReply::serve(Duplex& client, std::string_view pending, const std::string& message,
                           std::chrono::milliseconds limit) {
    std::mutex gate;  // over done
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog;
    try {
        watchdog = named_thread("gRPC deadline", [&] {
            std::unique_lock lock(gate);
            // Closing wakes a read or write blocked on the client; the exchange then ends.
            if (!finished.wait_for(lock, limit, [&] { return done; })) client.close();
        });
    } catch (const std::system_error&) {
        // Without a watchdog nothing would bound the exchange: don't start it.
        client.close();
        return;
    }
    answer(client, pending, header_block(message));
    {
        std::lock_guard lock(gate);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
}

}  // namespace Torka::Containers
