#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Torka::Containers {

class HttpConnection;

// One client connection attached to a container's output (after a hijack). Without a
// terminal every piece goes out as a multiplexed frame: an 8-byte header (the stream
// number, three zero bytes, the length big-endian) and the data; with a terminal the
// bytes go out as they are. Sends never interleave, and nothing is written after end().
class Attachment {
public:
    Attachment(std::shared_ptr<HttpConnection> connection, bool stdout_wanted, bool stderr_wanted);

    const std::shared_ptr<HttpConnection>& connection() const { return connection_; }
    bool wants(uint8_t stream) const { return stream == 1 ? stdout_ : stderr_; }
    // Empty data or an unwanted stream: true. Otherwise whether the data was written
    // (false once ended).
    bool send(std::string_view data, uint8_t stream, bool tty);
    // Once: no more writes, and the client's response stream ends.
    void end();
    bool is_client_gone() const;

    static std::string frame(std::string_view data, uint8_t stream);

private:
    std::shared_ptr<HttpConnection> connection_;
    bool stdout_, stderr_;
    std::mutex gate;  // serialises sends and the end
    bool ended = false;
};

}  // namespace Torka::Containers
