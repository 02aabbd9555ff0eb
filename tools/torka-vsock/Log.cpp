// Log.cpp
#include "Log.h"

#include <cstdarg>
#include <cstdio>

namespace Torka::Containers {

namespace {

void write_line(const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    // One write per line, so that lines of concurrent writers never mix.
    std::fprintf(stderr, "torka-vsock: %s\n", line);
}

}  // namespace

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

void log_debug(bool enabled, const char* format, ...) {
    if (!enabled)
        return;
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

}  // namespace Torka::Containers
