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
class ContainerLog {
public:
    static constexpr size_t HEADER = 13;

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
    // the last complete record read.
    std::optional<int64_t> stream(int64_t offset, const std::function<bool(std::vector<ContainerLogRecord>&)>& body,
                                  size_t batch = 1048576);
    // The last `count` complete records (none for a count below 1) and the offset after
    // the last complete record; an empty or missing log gives no records and offset 0.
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

    std::string path_;
    int64_t max_size_;
    int max_files_;
    std::mutex gate;  // over fd_, dropped_ and every append, rotation and removal
    std::condition_variable more;  // broadcast after every append
    int fd_ = -1;
    int64_t dropped_ = -1;  // bytes that fell off the oldest end; -1 until first looked at
};

}  // namespace Torka::Containers
