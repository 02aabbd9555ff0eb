#include "containers/ContainerLog.h"

#include "base/Time.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

void put_big_endian(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t get_big_endian(std::string_view in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Reads up to `count` bytes at `position`; fewer at the end of the file.
std::string read_at(int fd, int64_t position, size_t count) {
    std::string data(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, data.data() + got, count - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace

ContainerLog::ContainerLog(std::string path, int64_t max_size, int max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files < 1 ? 1 : max_files) {}

ContainerLog::~ContainerLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ContainerLog::encode(const ContainerLogRecord& record) {
    std::string out;
    out.reserve(HEADER + record.data.size());
    out.push_back(static_cast<char>(record.stream));
    put_big_endian(out, static_cast<uint64_t>(record.time) * 1000, 8);
    put_big_endian(out, record.data.size(), 4);
    out += record.data;
    return out;
}

std::vector<ContainerLogRecord> ContainerLog::parse(std::string_view bytes, size_t& used) {
    std::vector<ContainerLogRecord> records;
    used = 0;
    while (bytes.size() - used >= HEADER) {
        uint64_t length = get_big_endian(bytes, used + 9, 4);
        if (bytes.size() - used - HEADER < length) break;
        ContainerLogRecord record;
        record.stream = static_cast<uint8_t>(bytes[used]);
        uint64_t nanos = get_big_endian(bytes, used + 1, 8);
        // Whole seconds plus the rest rounded down to microseconds.
        record.time = static_cast<int64_t>(nanos / 1000000000) * 1000000 +
                      static_cast<int64_t>((nanos % 1000000000) / 1000);
        record.data.assign(bytes.substr(used + HEADER, length));
        records.push_back(std::move(record));
        used += HEADER + length;
    }
    return records;
}

std::optional<int64_t> ContainerLog::parse_size(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    if (digits == 0 || digits > 12) return std::nullopt;
    int64_t value = std::stoll(std::string(text.substr(0, digits)));
    std::string unit;
    for (char c : text.substr(digits)) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
    if (unit.empty() || unit == "b") return value;
    if (unit == "k") return value << 10;
    if (unit == "m") return value << 20;
    if (unit == "g") return value << 30;
    return std::nullopt;
}

std::vector<ContainerLog::Piece> ContainerLog::pieces() {
    if (dropped_ < 0) dropped_ = 0;
    std::vector<Piece> list;
    int64_t start = dropped_;
    for (int index = max_files_ - 1; index >= 0; index--) {
        int64_t size = file_size(rotated(index));
        if (size <= 0) continue;
        list.push_back({rotated(index), start, size});
        start += size;
    }
    return list;
}

int64_t ContainerLog::end() {
    std::lock_guard lock(gate);
    auto list = pieces();
    return list.empty() ? dropped_ : list.back().start + list.back().size;
}

void ContainerLog::rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int64_t oldest = file_size(rotated(max_files_ - 1));
    if (oldest > 0) dropped_ += oldest;
    ::unlink(rotated(max_files_ - 1).c_str());
    for (int index = max_files_ - 2; index >= 0; index--) ::rename(rotated(index).c_str(), rotated(index + 1).c_str());
}

void ContainerLog::append(std::string_view data, uint8_t stream) {
    if (data.empty()) return;
    int64_t now = real_time_us();
    std::string out;
    size_t from = 0;
    while (from < data.size()) {
        size_t newline = data.find('\n', from);
        size_t to = newline == std::string_view::npos ? data.size() : newline + 1;
        out += encode({stream, now, std::string(data.substr(from, to - from))});
        from = to;
    }
    std::lock_guard lock(gate);
    if (dropped_ < 0) dropped_ = 0;
    if (max_size_ > 0) {
        int64_t size = file_size(path_);
        if (size > 0 && size + static_cast<int64_t>(out.size()) > max_size_) rotate();
    }
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    size_t written = 0;
    while (written < out.size()) {
        ssize_t n = ::write(fd_, out.data() + written, out.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    more.notify_all();
}

std::optional<int64_t> ContainerLog::stream(int64_t offset,
                                            const std::function<bool(std::vector<ContainerLogRecord>&)>& body,
                                            size_t batch) {
    if (batch < HEADER) batch = HEADER;
    while (true) {
        int fd = -1;
        int64_t position = 0, size = 0;
        {
            std::lock_guard lock(gate);
            auto list = pieces();
            if (list.empty()) return offset;
            if (offset < list.front().start) offset = list.front().start;
            for (auto& piece : list) {
                if (offset >= piece.start && offset < piece.start + piece.size) {
                    // Opened under the gate: a rotation after this renames the file, and
                    // the descriptor still reads the same bytes.
                    fd = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
                    position = offset - piece.start;
                    size = piece.size;
                    break;
                }
            }
        }
        if (fd < 0) return offset;
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(batch), size - position));
        std::string bytes = read_at(fd, position, want);
        size_t used = 0;
        auto records = parse(bytes, used);
        if (used == 0 && bytes.size() >= HEADER) {
            // One record larger than the batch: read it whole.
            uint64_t length = get_big_endian(bytes, 9, 4);
            if (static_cast<int64_t>(HEADER + length) <= size - position) {
                bytes = read_at(fd, position, HEADER + length);
                records = parse(bytes, used);
            }
        }
        ::close(fd);
        if (used == 0) return offset;
        offset += static_cast<int64_t>(used);
        if (!records.empty() && !body(records)) return std::nullopt;
    }
}

std::pair<std::vector<ContainerLogRecord>, int64_t> ContainerLog::tail(int64_t count) {
    std::deque<ContainerLogRecord> last;
    auto end_offset = stream(0, [&](std::vector<ContainerLogRecord>& records) {
        if (count < 1) return true;
        for (auto& record : records) {
            last.push_back(std::move(record));
            if (static_cast<int64_t>(last.size()) > count) last.pop_front();
        }
        return true;
    });
    return {std::vector<ContainerLogRecord>(last.begin(), last.end()), end_offset.value_or(0)};
}

void ContainerLog::wait_for_more(int64_t offset, double seconds) {
    if (seconds < 0) return;
    std::unique_lock lock(gate);
    auto list = pieces();
    int64_t end_offset = list.empty() ? dropped_ : list.back().start + list.back().size;
    if (end_offset > offset) return;
    more.wait_for(lock, std::chrono::duration<double>(seconds));
}

void ContainerLog::remove() {
    std::lock_guard lock(gate);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int index = 0; index < max_files_; index++) ::unlink(rotated(index).c_str());
}

}  // namespace Torka::Containers
