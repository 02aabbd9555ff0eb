// Log.cpp
#include "Log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace Torka::Containers {
namespace {
std::mutex log_gate;  // keeps lines whole and guards log_fd
int log_fd = 2;
}  // namespace

void set_log_fd(int fd) {
    std::lock_guard<std::mutex> lock(log_gate);
    if (log_fd > 2) close(log_fd);
    log_fd = fd;
}

void log_line(const char* format, ...) {
    char text[1024];
    int prefix = snprintf(text, sizeof text, "vagent: ");
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text + prefix, sizeof text - prefix - 1, format, args);
    va_end(args);
    size_t total = prefix + (length < 0 ? 0 : length);
    if (total > sizeof text - 2) total = sizeof text - 2;
    text[total++] = '\n';
    std::lock_guard<std::mutex> lock(log_gate);
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(log_fd, text + done, total - done);
        if (n <= 0) break;  // a log that can't be written is dropped, never fatal
        done += n;
    }
}

}  // namespace Torka::Containers
