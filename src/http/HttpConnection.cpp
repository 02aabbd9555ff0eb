#include "http/HttpConnection.h"

#include "base/Text.h"
#include "base/Time.h"
#include "base/Versions.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Torka::Containers {

// ---- Internal error log ----

static std::mutex& error_log_gate() {
    static std::mutex gate;
    return gate;
}

static std::function<void(const std::string&)>& error_log() {
    static std::function<void(const std::string&)> log;
    return log;
}

void HttpConnection::set_error_log(std::function<void(const std::string&)> log) {
    std::lock_guard lock(error_log_gate());
    error_log() = std::move(log);
}

void HttpConnection::log_internal_error(const std::string& message) {
    std::lock_guard lock(error_log_gate());
    if (error_log()) error_log()(message);
}

// ---- Text helpers ----

static bool is_ascii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Protocol lines are made valid UTF-8; the common all-ASCII line is copied as it is.
static std::string valid_text(std::string_view bytes) {
    return is_ascii(bytes) ? std::string(bytes) : text_of(bytes);
}

static void append_number(std::string& out, uint64_t value, int base = 10) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr);
}

// ---- Construction ----

namespace {
thread_local HttpConnection::ThreadRules* thread_rules = nullptr;
}  // namespace

HttpConnection::ThreadRules::ThreadRules(Rules rules, std::shared_ptr<void> first_slot)
    : rules_(std::move(rules)), first_slot_(std::move(first_slot)), previous_(thread_rules) {
    thread_rules = this;
}

HttpConnection::ThreadRules::~ThreadRules() { thread_rules = previous_; }

HttpConnection::HttpConnection(int fd, std::optional<std::string> client, FdOwnership ownership)
    : fd_(fd), ownership_(ownership) {
    struct stat status;
    if (fstat(fd_, &status) == 0) is_socket_ = S_ISSOCK(status.st_mode);
    // Every read and write below waits; a descriptor handed over in non-blocking mode
    // would turn waits into spurious ends of stream.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (client) {
        client_found = std::move(client);
        fixed_client_ = true;
    }
    if (thread_rules) {
        rules_ = thread_rules->rules_;
        request_slot_ = std::move(thread_rules->first_slot_);
        slot_for_next_ = request_slot_ != nullptr;
    }
}

void HttpConnection::set_rules(Rules rules, std::shared_ptr<void> first_slot) {
    rules_ = std::move(rules);
    request_slot_ = std::move(first_slot);
    slot_for_next_ = request_slot_ != nullptr;
}

void HttpConnection::unpark(std::shared_ptr<void> slot) {
    request_slot_ = std::move(slot);
    slot_for_next_ = request_slot_ != nullptr;
    parked_.store(false);
}

HttpConnection::~HttpConnection() {
    if (ownership_ == FdOwnership::OWNED && fd_ >= 0) ::close(fd_);
}

// ---- Reading ----

ssize_t HttpConnection::receive(char* into, size_t size) {
    while (true) {
        ssize_t got = is_socket_ ? ::recv(fd_, into, size, 0) : ::read(fd_, into, size);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

bool HttpConnection::wait_for_input(int64_t most_us) {
    int64_t deadline = monotonic_us() + std::max<int64_t>(most_us, 0);
    while (true) {
        pollfd watch{fd_, POLLIN, 0};
        int64_t left = deadline - monotonic_us();
        int ready = ::poll(&watch, 1, left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, 60000)));
        if (ready > 0) return true;  // input, or the end or an error, which the receive reports
        if (ready < 0 && errno != EINTR) return true;
        if (ready == 0 && monotonic_us() >= deadline) return false;
    }
}

bool HttpConnection::fill() {
    if (read_ended_.load() || closed_.load()) return false;
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(INITIAL_BUFFER);
        capacity_ = INITIAL_BUFFER;
    }
    if (head_deadline_us_ > 0 && !wait_for_input(head_deadline_us_ - monotonic_us())) {
        // A head that doesn't come whole in time ends the connection's requests; unlike a
        // head cut by the end of the stream, it is never served.
        head_timed_out_ = true;
        read_ended_.store(1);
        return false;
    }
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == capacity_) {
        if (start_ == 0) {
            // Only a line or chunk size longer than the buffer gets here; callers bound it.
            auto larger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
            std::memcpy(larger.get(), buffer_.get(), end_);
            buffer_ = std::move(larger);
            capacity_ *= 2;
        } else {
            std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
    }
    ssize_t got = receive(buffer_.get() + end_, capacity_ - end_);
    if (got <= 0) {
        read_ended_.store(1);
        return false;
    }
    end_ += static_cast<size_t>(got);
    return true;
}

std::optional<std::string_view> HttpConnection::next_line(size_t limit) {
    size_t scanned = 0;  // bytes after start_ known to hold no newline
    while (true) {
        const char* from = buffer_.get() + start_;
        if (auto* newline = buffered() > scanned ? static_cast<const char*>(
                                                       std::memchr(from + scanned, '\n', buffered() - scanned))
                                                 : nullptr) {
            std::string_view line(from, static_cast<size_t>(newline - from));
            // The same bound whether the line came in one receive or in many.
            if (line.size() >= limit) {
                line_too_long_ = true;
                return std::nullopt;
            }
            start_ += line.size() + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            return line;
        }
        scanned = buffered();
        if (scanned >= limit) {
            line_too_long_ = true;
            return std::nullopt;
        }
        if (!fill()) return std::nullopt;
    }
}

std::optional<std::string> HttpConnection::read_line(size_t limit) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    return valid_text(*line);
}

std::optional<std::string_view> HttpConnection::read_view(size_t max) {
    if (buffered() == 0 && !fill()) return std::nullopt;
    size_t count = std::min(max, buffered());
    std::string_view piece(buffer_.get() + start_, count);
    start_ += count;
    return piece;
}

std::optional<std::string> HttpConnection::read(size_t max) {
    auto piece = read_view(max);
    if (!piece) return std::nullopt;
    return std::string(*piece);
}

std::optional<std::string> HttpConnection::read_exactly(size_t count) {
    std::string collected;
    collected.reserve(std::min(count, INITIAL_BUFFER));  // the count may come from a client
    while (collected.size() < count) {
        auto piece = read_view(count - collected.size());
        if (!piece) return std::nullopt;
        collected.append(*piece);
    }
    return collected;
}

std::string HttpConnection::take_buffered() {
    if (buffered() == 0) return {};
    std::string rest(buffer_.get() + start_, buffered());
    start_ = end_ = 0;
    return rest;
}

std::optional<std::pair<HttpRequest, HttpBody>> HttpConnection::read_request() {
    // After an overlong line the stream is out of step: nothing more is read from it.
    if (line_too_long_) return std::nullopt;
    if (requests_read_ > 0) {
        // The previous request is over: its slot goes back before the client is waited for
        // (unless the server just took one for the next request).
        if (!slot_for_next_) request_slot_.reset();
        if (read_ended_.load() || closed_.load()) return std::nullopt;
        if (buffered() == 0 && !wait_for_input(0)) {
            if (rules_.parks) {
                // Nothing more under way: the server keeps the socket without a thread.
                buffer_.reset();
                capacity_ = 0;
                start_ = end_ = 0;
                parked_.store(true);
                return std::nullopt;
            }
            std::shared_ptr<void> idle_slot;
            if (rules_.idle && !(idle_slot = rules_.idle->try_take())) return std::nullopt;
            if (!wait_for_input(rules_.idle_us)) {
                read_ended_.store(1);
                return std::nullopt;
            }
        }
    }
    head_deadline_us_ = monotonic_us() + rules_.head_us;
    auto next = read_head();
    head_deadline_us_ = 0;
    slot_for_next_ = false;
    if (!next) return std::nullopt;
    requests_read_++;
    if (rules_.requests && !request_slot_) {
        request_slot_ = rules_.requests->try_take();
        if (!request_slot_) {
            std::string refusal = rules_.requests->refusal();
            {
                std::lock_guard lock(write_gate);
                if (!is_closed() && claim_head()) send_all({refusal});
            }
            close();
            return std::nullopt;
        }
    }
    return next;
}

std::optional<std::pair<HttpRequest, HttpBody>> HttpConnection::read_head() {
    std::optional<std::string_view> line;
    do {
        line = next_line(LINE_LIMIT);
        if (!line) return std::nullopt;
    } while (line->empty());
    size_t head_size = line->size() + 2;
    std::string request_line = valid_text(*line);
    head_sent_.store(false);

    // At most three parts at single spaces; the third (the HTTP version) is not checked.
    std::string_view rest = request_line;
    auto first_space = rest.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    std::string method(rest.substr(0, first_space));
    rest.remove_prefix(first_space + 1);
    std::string_view target = rest.substr(0, rest.find(' '));
    is_head_.store(method == "HEAD");

    HttpRequest::Headers headers;
    while (auto header_line = next_line(LINE_LIMIT)) {
        if (header_line->empty()) break;
        head_size += header_line->size() + 2;
        if (head_size > HEAD_LIMIT) {
            line_too_long_ = true;
            return std::nullopt;
        }
        std::string text = valid_text(*header_line);
        auto colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lowercase(std::string_view(text).substr(0, colon));
        std::string value = strip(std::string_view(text).substr(colon + 1));
        // try_emplace leaves name and value untouched when the name is already there.
        auto [found, added] = headers.try_emplace(std::move(name), std::move(value));
        if (!added) {
            found->second += ", ";
            found->second += value;
        }
    }
    if (line_too_long_ || head_timed_out_) return std::nullopt;
    // A head cut by the end of the stream still counts: the client may have half-closed.

    HttpRequest request(std::move(method), target, std::move(headers));
    HttpBody body(*this, request.headers);
    return std::make_optional(std::pair<HttpRequest, HttpBody>(std::move(request), std::move(body)));
}

// ---- Writing ----

bool HttpConnection::send_all(std::initializer_list<std::string_view> pieces) {
    iovec vectors[4];
    size_t count = 0;
    for (auto piece : pieces) {
        if (piece.empty()) continue;
        if (count == std::size(vectors)) return false;  // callers pass at most four pieces
        vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* next = vectors;
    while (count > 0) {
        ssize_t sent;
        if (is_socket_) {
            msghdr message{};
            message.msg_iov = next;
            message.msg_iovlen = count;
            sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        } else {
            sent = ::writev(fd_, next, static_cast<int>(count));
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        auto done = static_cast<size_t>(sent);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            next++;
            count--;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

static const std::string& server_block() {
    static const std::string block = [] {
        std::string text;
        for (const auto& line : HttpConnection::server_headers()) text += line + "\r\n";
        return text;
    }();
    return block;
}

const HttpConnection::HeaderLines& HttpConnection::server_headers() {
    static const HeaderLines lines = {
        std::string("Api-Version: ") + API_VERSION,
        "Docker-Experimental: false",
        "Ostype: linux",
        std::string("Server: Docker/") + SERVER_VERSION + " (linux)",
    };
    return lines;
}

std::string_view HttpConnection::reason(int status) {
    switch (status) {
    case 101: return "UPGRADED";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The head without its closing empty line, so that callers can add lines.
static std::string open_head(int status, const HttpConnection::HeaderLines& headers, size_t extra) {
    std::string head;
    size_t size = 32 + server_block().size() + extra;
    for (const auto& line : headers) size += line.size() + 2;
    head.reserve(size);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += HttpConnection::reason(status);
    head += "\r\n";
    head += server_block();
    for (const auto& line : headers) {
        head += line;
        head += "\r\n";
    }
    return head;
}

std::string HttpConnection::head(int status, const HeaderLines& headers) {
    std::string text = open_head(status, headers, 2);
    text += "\r\n";
    return text;
}

void HttpConnection::respond(int status, std::string_view data, std::string_view content_type,
                             const HeaderLines& headers) {
    std::string text = open_head(status, headers, content_type.size() + 48);
    if (status != 204 && status != 304) {
        text += "Content-Type: ";
        text += content_type;
        text += "\r\nContent-Length: ";
        append_number(text, data.size());
        text += "\r\n";
    }
    text += "\r\n";
    std::lock_guard lock(write_gate);
    if (is_closed() || !claim_head()) return;
    // Head and data leave in one system call; the data is not copied.
    send_all({text, is_head_.load() ? std::string_view() : data});
}

void HttpConnection::respond_json(int status, const Json& json, const HeaderLines& headers) {
    respond(status, JsonData::line(json), "application/json", headers);
}

bool HttpConnection::claim_head() {
    if (!head_sent_.exchange(true)) return true;
    // The client reads the answer that began; a second head would land inside it.
    close();
    return false;
}

void HttpConnection::error(int status, std::string_view message) {
    if (head_sent()) {
        close();
        return;
    }
    Json body = JsonData::object_node();
    body["message"] = std::string(message);
    respond_json(status, body);
}

void HttpConnection::start_chunked(int status, std::string_view content_type, const HeaderLines& headers) {
    std::string text = open_head(status, headers, content_type.size() + 64);
    text += "Content-Type: ";
    text += content_type;
    text += "\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::lock_guard lock(write_gate);
    if (!is_closed() && claim_head()) send_all({text});
}

static bool reports_trouble(int fd) {
    pollfd watch{fd, 0, 0};
    while (true) {
        int ready = ::poll(&watch, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
}

bool HttpConnection::chunk(std::string_view data) {
    if (data.empty()) return true;
    std::string size;
    append_number(size, data.size(), 16);
    size += "\r\n";
    {
        std::lock_guard lock(write_gate);
        if (is_closed()) return false;
        if (!send_all({size, data, "\r\n"})) return false;
    }
    return !reports_trouble(fd_);
}

bool HttpConnection::chunk_json(const Json& json) { return chunk(JsonData::line(json)); }

void HttpConnection::end_chunks() {
    std::lock_guard lock(write_gate);
    if (!is_closed()) send_all({"0\r\n\r\n"});
}

void HttpConnection::hijack(bool upgrade, std::string_view content_type) {
    std::string content = "Content-Type: ";
    content += content_type;
    std::string text = upgrade ? head(101, {content, "Connection: Upgrade", "Upgrade: tcp"}) : head(200, {content});
    std::lock_guard lock(write_gate);
    if (!is_closed() && claim_head() && send_all({text})) wait_until_read(HEAD_READ_WAIT_MS);
}

// Some clients read the head through a buffer and then take the bare socket for the
// stream (docker-py does): stream bytes that arrived with the head would sit unseen in
// that buffer. The stream therefore starts once the client has taken the head from the
// socket, or after `most_ms` (sockets that can't tell, or a client that reads late).
void HttpConnection::wait_until_read(int most_ms) {
    if (!is_socket_) return;
    for (int waited = 0; waited < most_ms; waited++) {
        int unread = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread <= 0) return;
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 1);
    }
}

// ---- Duplex ----

size_t HttpConnection::read_into(std::span<char> into) {
    if (into.empty() || is_closed()) return 0;
    if (buffered() > 0) {
        size_t count = std::min(into.size(), buffered());
        std::memcpy(into.data(), buffer_.get() + start_, count);
        start_ += count;
        return count;
    }
    if (read_ended_.load()) return 0;
    // Nothing buffered: receive straight into the caller's memory.
    ssize_t got = receive(into.data(), into.size());
    if (got <= 0) {
        read_ended_.store(1);
        return 0;
    }
    return static_cast<size_t>(got);
}

bool HttpConnection::write(std::string_view data) {
    if (data.empty()) return true;
    std::lock_guard lock(write_gate);
    if (is_closed()) return false;
    return send_all({data});
}

void HttpConnection::shutdown_socket(int how, const char* what) {
    if (!is_socket_) return;
    // A peer that left first makes the socket unconnected: that is no fault.
    if (::shutdown(fd_, how) != 0 && errno != ENOTCONN)
        log_internal_error(std::string("Internal error: ") + what + " of an API connection: " + std::strerror(errno));
}

void HttpConnection::close_write() {
    std::lock_guard lock(write_gate);
    if (!is_closed()) shutdown_socket(SHUT_WR, "shutting down the sending side");
}

void HttpConnection::close() {
    // A parked connection belongs to its server: the handler's close after the none that
    // parked it leaves the socket open.
    if (parked_.load()) return;
    if (closed_.exchange(1) != 0) return;
    // No write_gate here: a writer blocked on a peer that stopped reading holds it, and
    // this shutdown is what makes its send fail and let go.
    shutdown_socket(SHUT_RDWR, "closing");
}

void HttpConnection::end_stream() {
    std::lock_guard lock(write_gate);
    shutdown_socket(SHUT_RDWR, "ending the stream");
    read_ended_.store(1);
}

// ---- State ----

bool HttpConnection::is_closed_by_peer() const { return is_closed() || reports_trouble(fd_); }

bool HttpConnection::is_peer_gone() const { return read_ended_.load() != 0 || is_closed_by_peer(); }

static int peer_process_id(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return 0;
    return credentials.pid > 0 ? credentials.pid : 0;
}

int HttpConnection::client_process_id() {
    std::lock_guard lock(client_gate);
    if (pid_ < 0) pid_ = fixed_client_ ? 0 : peer_process_id(fd_);
    return pid_;
}

std::string HttpConnection::client() {
    std::lock_guard lock(client_gate);
    if (!client_found) {
        if (pid_ < 0) pid_ = peer_process_id(fd_);
        client_found = describe(pid_);
    }
    return *client_found;
}

// The program's file name, else its command name; none when neither can be read.
static std::optional<std::string> process_name(int pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    char target[4096];
    ssize_t length = ::readlink((proc + "/exe").c_str(), target, sizeof target);
    if (length > 0) {
        std::string_view path(target, static_cast<size_t>(length));
        auto slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty()) return valid_text(name);
    }
    auto command = read_text_file(proc + "/comm");
    if (!command) return std::nullopt;
    std::string name = strip(*command);
    if (name.empty()) return std::nullopt;
    return valid_text(name);
}

static int parent_of(int pid) {
    auto status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return 0;
    for (const auto& line : split(*status, '\n')) {
        if (line.rfind("PPid:", 0) == 0) return static_cast<int>(leading_integer(strip(line.substr(5))));
    }
    return 0;
}

std::string HttpConnection::describe(int pid) {
    if (pid < 1) return "a client the system doesn't name";
    std::vector<std::string> entries;
    int current = pid;
    while (entries.size() < 4 && current != 1) {
        auto name = process_name(current);
        if (!name) break;
        entries.push_back(*name + " " + std::to_string(current));
        int parent = parent_of(current);
        if (parent <= 0 || parent == current) break;
        current = parent;
    }
    if (entries.empty()) return "process " + std::to_string(pid);
    return join(entries, " \u2190 ");
}

void HttpConnection::set_data(const std::string& key, std::shared_ptr<void> value) {
    std::lock_guard lock(data_gate);
    data_[key] = std::move(value);
}

std::shared_ptr<void> HttpConnection::data(const std::string& key) const {
    std::lock_guard lock(data_gate);
    auto found = data_.find(key);
    return found == data_.end() ? nullptr : found->second;
}

}  // namespace Torka::Containers
