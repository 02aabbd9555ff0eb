#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torka::Containers {

// One piece of a container's output: the stream it came on, when, and its bytes.
struct ContainerLogRecord {
    uint8_t stream = 1;  // 1 standard output, 2 standard error
    int64_t time = 0;    // wall-clock microseconds, UTC
    std::string data;
};

// A container's log file: the records of its output, each a 13-byte big-endian header
// (stream number, time in nanoseconds, data length) and the data. Appended by the
// container's watcher; read by `docker logs` and attach replays on API threads.
//
// With a size limit (`--log-opt max-size`), a file that reached the limit is rotated
// before the next append: it becomes "<path>.1", "<path>.1" becomes "<path>.2", and so
// on up to max_files - 1 old files; the oldest falls off. Readers see the files as one
// sequence, oldest first, addressed by offsets that stay valid across rotations during
// the engine's run (an offset into data that fell off reads from the oldest kept byte).
//
// The file only ever holds whole records: an append that can't be written whole (a full
// disk) is cut back off and logged, and a cut record that an earlier run left at the end
// (a crash in the middle of a write) is cut off before the first append. The records carry
// no trailer and their bytes come from the container, so they can't be told apart reading
// backwards; instead the log keeps a sparse index of record starts (one about every
// INDEX_SPACING bytes, and one at each file's start), made by one walk over the headers on
// first use and kept up by every append, from which the last records are found by reading
// a block near the end.
class ContainerLog {
public:
    static constexpr size_t HEADER = 13;
    // Bytes between two record starts of the index, at least.
    static constexpr int64_t INDEX_SPACING = 1048576;

    explicit ContainerLog(std::string path, int64_t max_size = -1, int max_files = 1);
    ~ContainerLog();
    ContainerLog(const ContainerLog&) = delete;
    ContainerLog& operator=(const ContainerLog&) = delete;

    const std::string& path() const { return path_; }

    // Cuts the data after every newline and appends each piece as one record, all with
    // the same time, in one write. The file is made (private to the user) on the first
    // append; a file that can't be opened or written makes the append do nothing.
    void append(std::string_view data, uint8_t stream);

    // Reads from `offset` in batches of `batch` bytes and hands each batch's complete
    // records to `body`; a false answer stops and gives none. Returns the offset after
    // the last complete record read. With `until` (an offset the log gave, so a record's
    // start) nothing from there on is read.
    std::optional<int64_t> stream(int64_t offset, const std::function<bool(std::vector<ContainerLogRecord>&)>& body,
                                  size_t batch = 1048576, std::optional<int64_t> until = std::nullopt);
    // Where the last `count` complete records start (the end for a count below 1) and the
    // offset after the last complete record; an empty or missing log gives 0 and 0. Reads
    // about INDEX_SPACING bytes of headers, whatever `count` and the log's size are.
    std::pair<int64_t, int64_t> tail_range(int64_t count);
    // The last `count` complete records (none for a count below 1) and the offset after
    // the last complete record; an empty or missing log gives no records and offset 0.
    // The records are held in memory: callers with a count from a client stream
    // tail_range() instead.
    std::pair<std::vector<ContainerLogRecord>, int64_t> tail(int64_t count);
    // Waits at most `seconds` (not at all when negative) for the log to grow past `offset`.
    void wait_for_more(int64_t offset, double seconds);
    // Closes and deletes the log and its rotated files.
    void remove();

    // The end of the log: the offset after its last byte.
    int64_t end();

    // A size as `--log-opt max-size` gives it: a number with an optional unit k, m or g
    // (any case, an optional trailing "b"; powers of 1024). None for anything else.
    static std::optional<int64_t> parse_size(std::string_view text);
    // Splits record bytes into records; stops before an incomplete one and reports how
    // many bytes the complete ones took.
    static std::vector<ContainerLogRecord> parse(std::string_view bytes, size_t& used);
    static std::string encode(const ContainerLogRecord& record);

private:
    struct Piece {
        std::string path;
        int64_t start;  // offset of its first byte in the whole log
        int64_t size;
    };
    // The files, oldest first, with their offsets. Caller holds gate.
    std::vector<Piece> pieces();
    std::string rotated(int index) const { return index == 0 ? path_ : path_ + "." + std::to_string(index); }
    void rotate();  // caller holds gate

    // One record start of the index: its offset and how many records came before it.
    struct Mark {
        int64_t offset;
        int64_t ordinal;
    };
    // Walks the headers of every file once and cuts a cut record off the newest one.
    // Caller holds gate; nothing when indexed already.
    void build_index();
    // Notes the records of `sizes` (each a whole record's size) appended at the end.
    void index_appended(const std::vector<int64_t>& sizes);
    // Cuts the newest file back to `whole_size_`; false (logged) when that fails.
    bool cut_back(const char* why, int error);

    std::string path_;
    int64_t max_size_;
    int max_files_;
    std::mutex gate;  // over fd_, dropped_ and every append, rotation and removal
    std::condition_variable more;  // broadcast after every append
    int fd_ = -1;
    int64_t dropped_ = -1;  // bytes that fell off the oldest end; -1 until first looked at
    // The newest file's size up to its last whole record; -1 until the index or the first
    // append looked.
    int64_t whole_size_ = -1;
    bool cut_pending_ = false;  // a failed write's bytes couldn't be cut off yet
    bool failing_ = false;      // a failure was logged; the next write that works says so

    bool indexed_ = false;
    std::vector<Mark> marks_;   // ascending; under gate
    int64_t indexed_end_ = 0;   // the offset after the last whole record
    int64_t indexed_count_ = 0; // records before indexed_end_ (the ordinal there)
};

}  // namespace Torka::Containers
