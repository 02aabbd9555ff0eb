/*
 * Keeps a container's output as length-prefixed records in one file plus rotated older files,
 * addressed by offsets that keep growing across rotations. append encodes its pieces outside the
 * gate, then under it builds the index if needed, rotates, writes once, notes the new records in
 * the index and wakes waiters on `more`. stream and tail_range find the file that holds an offset
 * through pieces(), which derives each file's start from dropped_ and the sizes on disk; they take
 * the gate only for that lookup and the open, and read after releasing it. The sparse index of
 * marks lets tail_range reach the last records by walking headers from one mark instead of from
 * the log's start.
 */
#include "containers/ContainerLog.h"

#include "base/Time.h"
#include "engine/EngineLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

namespace {

// Appends the low `bytes` bytes of `value`, most significant first: 258 in 4 bytes gives 00 00 01
// 02.
void put_big_endian(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads `bytes` bytes at `at` as one big-endian number with no bounds check: each caller first
// makes sure the whole header lies within `in`.
uint64_t get_big_endian(std::string_view in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}

// -1 when stat fails, as for a file that doesn't exist; pieces() skips it like an empty file.
int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Reads up to `count` bytes at `position`; fewer at the end of the file.
std::string read_at(int fd, int64_t position, size_t count) {
    std::string data(count, '\0');
    size_t got = 0;
    // pread is retried on EINTR; end of file or any other error stops the loop and keeps what was
    // read so far.
    while (got < count) {
        ssize_t n = ::pread(fd, data.data() + got, count - got, static_cast<off_t>(position + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Shrinks to the bytes actually read, so a short result tells the caller the file ended early.
    data.resize(got);
    return data;
}

// Walks the whole records of the file `fd` (`size` bytes) from `position`, which is a
// record's start, reading only their headers (in blocks, so small records cost one read per
// block). `each(start)` is called for each whole record; walking stops before a record
// `each` answers false to, and before a record cut by the file's end. Returns where it stopped.
template <typename Each>
int64_t walk_records(int fd, int64_t position, int64_t size, Each each) {
    constexpr int64_t BLOCK = 65536;
    std::string block;
    int64_t block_start = 0;
    // Fewer than 13 bytes left can't hold a header: that tail is a cut record and ends the walk.
    while (size - position >= static_cast<int64_t>(ContainerLog::HEADER)) {
        // The block is read again only when the next header isn't wholly inside it; record data is
        // never read, only skipped by the length at header offset 9 (after the stream byte and the
        // 8 time bytes).
        if (position < block_start ||
            position + static_cast<int64_t>(ContainerLog::HEADER) > block_start + static_cast<int64_t>(block.size())) {
            block = read_at(fd, position, static_cast<size_t>(std::min(BLOCK, size - position)));
            block_start = position;
            // A short read means the file shrank or failed; stopping keeps get_big_endian inside
            // the block.
            if (block.size() < ContainerLog::HEADER) break;
        }
        uint64_t length = get_big_endian(block, static_cast<size_t>(position - block_start) + 9, 4);
        int64_t record = static_cast<int64_t>(ContainerLog::HEADER + length);
        // A record whose data runs past `size` is cut: the walk returns its start, which
        // build_index takes as the end of the whole records.
        if (record > size - position) break;
        if (!each(position)) break;
        position += record;
    }
    return position;
}

}  // namespace

// A max_files below 1 becomes 1: only the file at `path` itself is kept, so a rotation deletes it.
ContainerLog::ContainerLog(std::string path, int64_t max_size, int max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files < 1 ? 1 : max_files) {}

ContainerLog::~ContainerLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ContainerLog::encode(const ContainerLogRecord& record) {
    // Layout: the stream byte, 8 bytes of time, 4 bytes of data length, then the data; "hi\n"
    // takes 13 + 3 = 16 bytes.
    std::string out;
    out.reserve(HEADER + record.data.size());
    out.push_back(static_cast<char>(record.stream));
    // The time goes out in nanoseconds: 1500000123 microseconds are written as 1500000123000.
    put_big_endian(out, static_cast<uint64_t>(record.time) * 1000, 8);
    put_big_endian(out, record.data.size(), 4);
    out += record.data;
    return out;
}

std::vector<ContainerLogRecord> ContainerLog::parse(std::string_view bytes, size_t& used) {
    std::vector<ContainerLogRecord> records;
    used = 0;
    // `used` always ends on a record boundary; the bytes of a cut record after it are left for the
    // caller to read again.
    while (bytes.size() - used >= HEADER) {
        uint64_t length = get_big_endian(bytes, used + 9, 4);
        // A record whose data isn't all in `bytes` stops the parse before its header.
        if (bytes.size() - used - HEADER < length) break;
        ContainerLogRecord record;
        record.stream = static_cast<uint8_t>(bytes[used]);
        // 1500000123456 ns gives 1500 s and 123456 ns, so 1500000123 µs; the last 456 ns are
        // dropped.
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
    // No leading digit (a sign, a space or empty text) or more than 12 digits gives none.
    if (digits == 0 || digits > 12) return std::nullopt;
    int64_t value = std::stoll(std::string(text.substr(0, digits)));
    std::string unit;
    for (char c : text.substr(digits)) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // A trailing "b" after a unit letter is dropped: "10mb" and "10M" both become unit "m", so 10
    // << 20 = 10485760 bytes.
    if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
    // A bare number, or one followed by "b", is a count of bytes.
    if (unit.empty() || unit == "b") return value;
    if (unit == "k") return value << 10;
    if (unit == "m") return value << 20;
    if (unit == "g") return value << 30;
    return std::nullopt;
}

std::vector<ContainerLog::Piece> ContainerLog::pieces() {
    // dropped_ is -1 until first use; nothing has fallen off before that.
    if (dropped_ < 0) dropped_ = 0;
    std::vector<Piece> list;
    int64_t start = dropped_;
    // From the oldest index down to 0, so starts grow: with dropped_ 100, "<path>.1" of 50 bytes
    // and "<path>" of 30, the starts are 100 and 150 and the end is 180.
    for (int index = max_files_ - 1; index >= 0; index--) {
        int64_t size = file_size(rotated(index));
        // Missing and empty files take no offsets, so a gap in the rotated numbers shifts nothing.
        if (size <= 0) continue;
        list.push_back({rotated(index), start, size});
        start += size;
    }
    return list;
}

int64_t ContainerLog::end() {
    std::lock_guard lock(gate);
    auto list = pieces();
    // With no file on disk the end is where the dropped bytes stopped.
    return list.empty() ? dropped_ : list.back().start + list.back().size;
}

void ContainerLog::rotate() {
    // Closing makes the next append open a fresh file at `path`, after the loop below renames the
    // current one to "<path>.1".
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int64_t oldest = file_size(rotated(max_files_ - 1));
    // The oldest file's bytes become dropped bytes, so the kept files' offsets stay what they
    // were: the next file's start keeps its number.
    if (oldest > 0) dropped_ += oldest;
    ::unlink(rotated(max_files_ - 1).c_str());
    // Renames from the oldest end first so no file is overwritten; a rename of a missing file just
    // fails.
    for (int index = max_files_ - 2; index >= 0; index--) ::rename(rotated(index).c_str(), rotated(index + 1).c_str());
    // Marks that point into the deleted file go with it.
    std::erase_if(marks_, [&](const Mark& mark) { return mark.offset < dropped_; });
    // The newest file is empty now; index_appended reads 0 as a file start and marks its first
    // record.
    whole_size_ = 0;
}

void ContainerLog::build_index() {
    // Built once until remove() clears indexed_; appends keep it current after that.
    if (indexed_) return;
    if (dropped_ < 0) dropped_ = 0;
    marks_.clear();
    // `count` is the ordinal of the next record across all files, oldest first.
    int64_t count = 0;
    int64_t end = dropped_;
    auto list = pieces();
    for (size_t i = 0; i < list.size(); i++) {
        const Piece& piece = list[i];
        // Every file starts with a record: a walk from a mark never crosses into the next file.
        marks_.push_back({piece.start, count});
        int64_t last_mark = piece.start;
        int fd = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
        int64_t whole = 0;
        if (fd >= 0) {
            whole = walk_records(fd, 0, piece.size, [&](int64_t at) {
                // A mark about every INDEX_SPACING bytes: with 100-byte records, one mark in about
                // every 10486 records.
                if (piece.start + at - last_mark >= INDEX_SPACING) {
                    last_mark = piece.start + at;
                    marks_.push_back({last_mark, count});
                }
                count++;
                return true;
            });
            ::close(fd);
        }
        // The next file starts after this one's last byte, cut record or not.
        end = piece.start + piece.size;
        // Only when the newest piece is the live file; when "<path>" is missing or empty the last
        // piece is a rotated one, and its cut record is left for stream to skip.
        if (i + 1 == list.size() && piece.path == path_) {
            // The file appends go to: from its last whole record on.
            whole_size_ = whole;
            end = piece.start + whole;
            if (whole < piece.size) {
                // A record the previous run didn't finish: appends after it would be read
                // as its bytes, so it goes.
                if (::truncate(path_.c_str(), whole) == 0) {
                    EngineLog::write("The container log " + path_ + " ended in a cut record (" +
                                     std::to_string(piece.size - whole) + " bytes); it was cut off.");
                } else {
                    EngineLog::write("The container log " + path_ +
                                     " ends in a cut record that couldn't be cut off: " + std::strerror(errno));
                    // The next append retries the cut through cut_back before it writes.
                    cut_pending_ = true;
                }
            }
        }
    }
    // indexed_end_ is where the next appended record starts, so index_appended continues from it.
    indexed_end_ = end;
    indexed_count_ = count;
    indexed_ = true;
}

void ContainerLog::index_appended(const std::vector<int64_t>& sizes) {
    // Before the index is built there is nothing to keep up: build_index counts these records when
    // it walks.
    if (!indexed_) return;
    int64_t offset = indexed_end_;
    // whole_size_ 0 means these records open a fresh file, which needs a mark at its first record;
    // append calls this before adding to whole_size_.
    bool file_start = whole_size_ == 0;
    for (int64_t size : sizes) {
        // With the last mark at 0, spacing 1 MiB and records of 600 KiB, the record starting at
        // 1.2 MiB gets the next mark.
        if (file_start || marks_.empty() || offset - marks_.back().offset >= INDEX_SPACING)
            marks_.push_back({offset, indexed_count_});
        file_start = false;
        indexed_count_++;
        offset += size;
    }
    indexed_end_ = offset;
}

// `error` is only for the message; it is logged once while failing_ stays set.
bool ContainerLog::cut_back(const char* why, int error) {
    if (!failing_)
        EngineLog::write("The container log " + path_ + " couldn't be written (" + why + ": " + std::strerror(error) +
                         "): the output was left out of it.");
    failing_ = true;
    // Back to the last whole record: the failed write's partial bytes go, the earlier records
    // stay.
    if (::ftruncate(fd_, whole_size_) == 0) {
        cut_pending_ = false;
        return true;
    }
    // Logged once until a cut works again.
    if (!cut_pending_)
        EngineLog::write("The container log " + path_ + " couldn't be cut back to its last whole record: " +
                         std::strerror(errno) + "; nothing is added to it until it can.");
    cut_pending_ = true;
    return false;
}

void ContainerLog::append(std::string_view data, uint8_t stream) {
    // Empty output makes no record.
    if (data.empty()) return;
    int64_t now = real_time_us();
    std::string out;
    std::vector<int64_t> sizes;
    size_t from = 0;
    while (from < data.size()) {
        // Each piece keeps its newline and a tail without one is a record too: "a\nb" gives "a\n"
        // (15 bytes) and "b" (14 bytes).
        size_t newline = data.find('\n', from);
        size_t to = newline == std::string_view::npos ? data.size() : newline + 1;
        size_t before = out.size();
        out += encode({stream, now, std::string(data.substr(from, to - from))});
        sizes.push_back(static_cast<int64_t>(out.size() - before));
        from = to;
    }
    // Encoding happens before the gate, so readers wait only for the write itself.
    std::lock_guard lock(gate);
    if (dropped_ < 0) dropped_ = 0;
    build_index();
    if (max_size_ > 0) {
        int64_t size = file_size(path_);
        // The batch is checked whole: a 900-byte file with a 1000-byte limit rotates before a
        // 200-byte append. An empty file never rotates, so a batch larger than the limit still
        // goes into one file.
        if (size > 0 && size + static_cast<int64_t>(out.size()) > max_size_) rotate();
    }
    // fd_ is -1 at first, after a rotation and after remove().
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (!failing_)
                EngineLog::write("The container log " + path_ + " couldn't be opened: " + std::strerror(errno) +
                                 "; output is left out of it.");
            failing_ = true;
            return;
        }
        struct stat st;
        // build_index sets whole_size_ when the live file existed; it is -1 here when that file
        // wasn't there for the walk.
        if (whole_size_ < 0) whole_size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    // Bytes of an earlier failed write are cut off first; while they can't be, nothing is
    // appended.
    if (cut_pending_ && !cut_back("cutting an earlier failed write", EIO)) return;
    size_t written = 0;
    int error = 0;
    while (written < out.size()) {
        ssize_t n = ::write(fd_, out.data() + written, out.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes is taken as a full disk.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (written < out.size()) {
        // A record cut short would make every later one unreadable: the file goes back to
        // its last whole record.
        cut_back("writing", error);
        return;
    }
    if (failing_) {
        EngineLog::write("The container log " + path_ + " is written again.");
        failing_ = false;
    }
    // The index goes first: index_appended reads the old whole_size_, where 0 marks a file start.
    index_appended(sizes);
    whole_size_ += static_cast<int64_t>(out.size());
    // Notifies while still holding the gate; wait_for_more checks the end and waits under the same
    // gate, so it can't miss this append.
    more.notify_all();
}

std::optional<int64_t> ContainerLog::stream(int64_t offset,
                                            const std::function<bool(std::vector<ContainerLogRecord>&)>& body,
                                            size_t batch, std::optional<int64_t> until) {
    // A batch smaller than a header could never hold a record.
    if (batch < HEADER) batch = HEADER;
    while (true) {
        if (until && offset >= *until) return offset;
        int fd = -1;
        int64_t position = 0, size = 0, next_start = -1;
        {
            std::lock_guard lock(gate);
            auto list = pieces();
            if (list.empty()) return offset;
            // An offset into bytes that fell off with a rotation reads from the oldest kept byte.
            if (offset < list.front().start) offset = list.front().start;
            for (size_t i = 0; i < list.size(); i++) {
                auto& piece = list[i];
                if (offset >= piece.start && offset < piece.start + piece.size) {
                    // Opened under the gate: a rotation after this renames the file, and
                    // the descriptor still reads the same bytes.
                    fd = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
                    position = offset - piece.start;
                    size = piece.size;
                    if (i + 1 < list.size()) next_start = list[i + 1].start;
                    break;
                }
            }
        }
        // No file holds the offset, as at or past the end, or the open failed: the offset comes
        // back unchanged for the caller to wait and retry.
        if (fd < 0) return offset;
        int64_t room = size - position;
        // With `until`, nothing at or past it is read, so `room` may end before the file does.
        if (until) room = std::min(room, *until - offset);
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(batch), room));
        std::string bytes = read_at(fd, position, want);
        size_t used = 0;
        auto records = parse(bytes, used);
        bool cut = bytes.size() < HEADER;
        // A whole header but no whole record in the batch: that record is larger than the batch.
        if (used == 0 && bytes.size() >= HEADER) {
            // One record larger than the batch: read it whole.
            uint64_t length = get_big_endian(bytes, 9, 4);
            // Read whole only when it fits before the file's end and `until`; otherwise it is a
            // cut record.
            if (static_cast<int64_t>(HEADER + length) <= room) {
                bytes = read_at(fd, position, HEADER + length);
                records = parse(bytes, used);
            } else {
                cut = true;
            }
        }
        ::close(fd);
        if (used == 0) {
            // An older file that ends in a cut record (a crash while it was the newest): the
            // next file starts with a whole record.
            if (cut && next_start > offset && (!until || next_start < *until)) {
                offset = next_start;
                continue;
            }
            return offset;
        }
        offset += static_cast<int64_t>(used);
        // parse gives records whenever `used` is above 0; a false answer from `body` ends the
        // stream with none.
        if (!records.empty() && !body(records)) return std::nullopt;
    }
}

std::pair<int64_t, int64_t> ContainerLog::tail_range(int64_t count) {
    std::lock_guard lock(gate);
    build_index();
    int64_t end_offset = indexed_end_;
    if (count < 1 || marks_.empty()) return {end_offset, end_offset};
    // With 10 records indexed and a count of 3, the target is ordinal 7.
    int64_t target = indexed_count_ - count;  // the ordinal of the first record wanted
    // A count at or beyond the records indexed starts at the first mark, so every record is
    // returned.
    if (target <= marks_.front().ordinal) return {marks_.front().offset, end_offset};
    // The last mark at or before the target; the target lies in that mark's file.
    auto after = std::upper_bound(marks_.begin(), marks_.end(), target,
                                  [](int64_t value, const Mark& mark) { return value < mark.ordinal; });
    // upper_bound finds the first mark past the target; the target is above the first mark's
    // ordinal, so a previous one exists. With marks at ordinals 0 and 5 and target 7, this is the
    // mark at 5.
    const Mark& mark = *std::prev(after);
    for (auto& piece : pieces()) {
        if (mark.offset < piece.start || mark.offset >= piece.start + piece.size) continue;
        int fd = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        int64_t skip = target - mark.ordinal;
        // The lambda lets `skip` records through and stops before the next: from ordinal 5 it
        // passes 5 and 6 and returns the start of record 7.
        int64_t at = walk_records(fd, mark.offset - piece.start, piece.size, [&](int64_t) { return skip-- > 0; });
        ::close(fd);
        return {piece.start + at, end_offset};
    }
    // A mark that no current file holds gives the mark's own offset.
    return {mark.offset, end_offset};
}

std::pair<std::vector<ContainerLogRecord>, int64_t> ContainerLog::tail(int64_t count) {
    // Every record between start and end_offset is held in `last` at once.
    auto [start, end_offset] = tail_range(count);
    std::vector<ContainerLogRecord> last;
    stream(
        start,
        [&](std::vector<ContainerLogRecord>& records) {
            for (auto& record : records) last.push_back(std::move(record));
            return true;
        },
        1048576, end_offset);
    return {std::move(last), end_offset};
}

void ContainerLog::wait_for_more(int64_t offset, double seconds) {
    if (seconds < 0) return;
    std::unique_lock lock(gate);
    auto list = pieces();
    int64_t end_offset = list.empty() ? dropped_ : list.back().start + list.back().size;
    // A wake by an append, a timeout or a spurious wake all return alike, so callers look at the
    // end again.
    if (end_offset > offset) return;
    more.wait_for(lock, std::chrono::duration<double>(seconds));
}

void ContainerLog::remove() {
    std::lock_guard lock(gate);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // -1 makes the next append take the new file's size; clearing indexed_ makes the next use walk
    // the files again, while dropped_ stays so offsets keep counting up.
    whole_size_ = -1;
    cut_pending_ = false;
    indexed_ = false;
    marks_.clear();
    for (int index = 0; index < max_files_; index++) ::unlink(rotated(index).c_str());
}

}  // namespace Torka::Containers
