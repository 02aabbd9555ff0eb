#include "http/HttpBody.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/Text.h"
#include "http/HttpConnection.h"
#include "http/JsonNesting.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

HttpBody::HttpBody(HttpConnection& connection, const HttpRequest::Headers& headers)
    : connection_(&connection), keep_alive_(connection.weak_from_this().lock()) {
    if (auto length = headers.find("content-length"); length != headers.end()) {
        // An unreadable length counts as none; a NUL would let "12\0junk" pass as 12.
        if (length->second.find('\0') == std::string::npos) {
            if (auto value = parse_whole_integer(length->second)) left_ = *value;
        }
    }
    if (auto encoding = headers.find("transfer-encoding"); encoding != headers.end())
        chunked_ = lowercase(encoding->second).find("chunked") != std::string::npos;
    if (chunked_) left_ = 0;
    // A negative length is no body at all rather than one that never ends.
    is_done_ = !chunked_ && left_ <= 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size of a chunk line "<hex>[;extensions]"; none when it is not a hexadecimal
// number or does not fit 63 bits.
static std::optional<int64_t> chunk_size(std::string_view line) {
    std::string size = strip(line.substr(0, line.find(';')));
    if (size.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : size) {
        int digit = hex_digit(c);
        if (digit < 0 || value > (INT64_MAX >> 4)) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool HttpBody::start_chunk() {
    auto line = connection_->read_line(HttpConnection::LINE_LIMIT);
    auto size = line ? chunk_size(*line) : std::nullopt;
    if (!size) {
        is_done_ = true;  // the end of the stream, or framing we can't follow
        return false;
    }
    if (*size == 0) {
        // Trailers up to and including the first empty line; their contents are not used.
        while (auto trailer = connection_->read_line(HttpConnection::LINE_LIMIT))
            if (trailer->empty()) break;
        is_done_ = true;
        return false;
    }
    chunk_left_ = *size;
    return true;
}

template <typename Use>
bool HttpBody::next_piece(size_t max, Use&& use) {
    if (is_done_) return false;
    if (chunked_ && chunk_left_ == 0 && !start_chunk()) return false;
    int64_t& remaining = chunked_ ? chunk_left_ : left_;
    auto wanted = static_cast<size_t>(remaining);  // remaining > 0 here
    auto piece = connection_->read_view(std::min(max, wanted));
    if (!piece) {
        is_done_ = true;
        return false;
    }
    remaining -= static_cast<int64_t>(piece->size());
    use(*piece);
    if (!chunked_) {
        if (remaining <= 0) is_done_ = true;
    } else if (remaining == 0) {
        // The line that ends the chunk. Reading it may refill the buffer under the
        // piece, which is why the piece was used first.
        connection_->read_line(HttpConnection::LINE_LIMIT);
    }
    return true;
}

std::optional<std::string> HttpBody::read(size_t max) {
    std::optional<std::string> result;
    if (max == 0) return is_done_ ? std::nullopt : std::make_optional(std::string());
    next_piece(max, [&](std::string_view piece) { result.emplace(piece); });
    return result;
}

std::string HttpBody::read_all(size_t limit) {
    std::string collected;
    while (collected.size() < limit && next_piece(PIECE, [&](std::string_view piece) { collected.append(piece); })) {
    }
    return collected;
}

Json HttpBody::json() {
    std::string text = read_all(JSON_LIMIT);
    // A body cut at the limit is not parsed: a prefix of a document may still be valid JSON.
    bool longer = text.size() > JSON_LIMIT;
    // A body of exactly the limit may still owe its end (the last chunk of a chunked body).
    if (!longer && text.size() == JSON_LIMIT && !is_done_) longer = next_piece(1, [](std::string_view) {});
    if (longer)
        throw DockerError(400, "The request's JSON body is larger than " + std::to_string(JSON_LIMIT / 1048576) +
                                   " MiB, more than the engine accepts.");
    if (json_nests_deeper_than(text, MAX_CLIENT_JSON_DEPTH)) return JsonData::object_node();
    auto parsed = JsonData::parse(text);
    if (!parsed || !parsed->is_object()) return JsonData::object_node();
    return std::move(*parsed);
}

void HttpBody::drain() {
    while (next_piece(PIECE, [](std::string_view) {})) {
    }
}

void HttpBody::save(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating " + path);
    // The mode of a file that existed before is tightened too.
    if (::fchmod(fd, 0600) != 0) {
        int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "protecting " + path);
    }
    int failure = 0;
    auto write_piece = [&](std::string_view piece) {
        if (failure == 0 && !write_all(fd, piece)) failure = errno;
    };
    while (failure == 0 && next_piece(PIECE, write_piece)) {
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "writing " + path);
}

}  // namespace Torka::Containers
