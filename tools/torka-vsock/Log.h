// Log.h
#pragma once

namespace Torka::Containers {

// One line on standard error, prefixed with "torka-vsock: ". The device logs
// only what an operator should see; the rest goes through debug lines that
// --verbose turns on.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, only when `enabled` (the --verbose lines).
void log_debug(bool enabled, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Torka::Containers
