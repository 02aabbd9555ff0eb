/*
 * Lets a reader thread hand a health check's pid, output and exit status to the thread waiting on
 * it. Every setter and getter takes the one mutex, and finish and reader_ended wake wait_until
 * through the condition variable.
 */
#include "exec/CheckResult.h"

#include "base/Text.h"
#include "base/Time.h"

#include <chrono>

namespace Torka::Containers {

void CheckResult::started(int32_t pid) {
    std::lock_guard lock(gate);
    process = pid;
}

void CheckResult::add(const std::string& data) {
    std::lock_guard lock(gate);
    if (output.size() < OUTPUT_LIMIT) output += data;
}

void CheckResult::finish(int32_t status) {
    std::lock_guard lock(gate);
    code = status;
    progress.notify_all();
}

void CheckResult::reader_ended() {
    std::lock_guard lock(gate);
    ended = true;
    progress.notify_all();
}

std::optional<int32_t> CheckResult::status() {
    std::lock_guard lock(gate);
    return code;
}

std::optional<int32_t> CheckResult::pid() {
    std::lock_guard lock(gate);
    return process;
}

std::string CheckResult::text() {
    std::lock_guard lock(gate);
    // The cut is needed because add appends whole pieces, so the output can run past the limit.
    std::string_view kept = std::string_view(output).substr(0, OUTPUT_LIMIT);
    return text_of(kept.substr(0, kept.find('\0')));
}

bool CheckResult::wait_until(int64_t end_us) {
    std::unique_lock lock(gate);
    // The loop absorbs spurious wake-ups. The time left is worked out again on each pass, so the
    // wait as a whole stops at end_us.
    while (!code && !ended) {
        int64_t left = end_us - monotonic_us();
        if (left <= 0) return false;
        progress.wait_for(lock, std::chrono::microseconds(left));
    }
    return true;
}

}  // namespace Torka::Containers
