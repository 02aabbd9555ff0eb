// Log.h
#pragma once
// One log for the agent, callable from any thread. It goes to standard error
// until the init sets the VM's console, whose output the host keeps as the
// console log.

namespace Torka::Containers {

// Writes "vagent: " and the formatted text as one line.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on lines go to `fd` (owned by the log from then on).
void set_log_fd(int fd);

}  // namespace Torka::Containers
