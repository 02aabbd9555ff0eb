#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Torka::Containers {

// What one health check gathers from its process while a reader thread takes its
// frames: the process id, the output (capped) and the exit status. The checking
// thread waits on it until a status came, the reader ended or the time is up.
class CheckResult {
public:
    // Output kept: appending stops once more than OUTPUT_LIMIT - 1 bytes are held (a
    // piece goes in whole, so the output can pass the limit); `text` cuts it.
    static constexpr size_t OUTPUT_LIMIT = 4096;

    void started(int32_t pid);
    void add(const std::string& data);
    void finish(int32_t status);
    // The reader saw the end of the stream (with or without a status).
    void reader_ended();

    std::optional<int32_t> status();
    std::optional<int32_t> pid();
    // The first OUTPUT_LIMIT bytes of the output up to its first NUL, as valid UTF-8.
    std::string text();
    // Waits until a status came or the reader ended, at most until `end_us`
    // (monotonic); true when one of them happened.
    bool wait_until(int64_t end_us);

private:
    std::mutex gate;                   // guards every field below
    std::condition_variable progress;  // a status came or the reader ended
    std::string output;
    std::optional<int32_t> code;
    std::optional<int32_t> process;
    bool ended = false;
};

}  // namespace Torka::Containers
