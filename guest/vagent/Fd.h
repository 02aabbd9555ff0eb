// Fd.h
#pragma once
// Small helpers over file descriptors. Every descriptor the agent opens is
// close-on-exec, so a child process never keeps a connection open behind the
// agent's back (the engine reads each answer until the connection closes).

// The engine's own owner of a descriptor (header-only, so the agent shares it
// without linking the engine's base library).
#include "../../src/base/UniqueFd.h"

#include <chrono>
#include <string>
#include <string_view>

namespace Torka::Containers {

// Writes all bytes, waiting for a non-blocking descriptor to take more.
// False on any error (the peer went away). Never raises SIGPIPE.
bool write_all(int fd, std::string_view data);

// One read, retried on EINTR: the count, 0 at the end, -1 on error (errno set).
long read_some(int fd, char* buffer, size_t size);

void set_nonblocking(int fd, bool on);

// Ends a plain answer: shuts the sending side so the peer reads the end of
// the answer, then reads and drops whatever the peer still sends until it
// closes (at most `linger`), so that closing never resets a connection whose
// answer the peer has not read yet.
void finish_connection(int fd, std::chrono::milliseconds linger = std::chrono::seconds(5));

// Makes a folder and its parents (mode 0755 for the new ones). True when it
// exists afterwards.
bool make_folders(const std::string& path);

// Reads a small file whole; none when it can't be opened.
bool read_small_file(const std::string& path, std::string& out, size_t max = 1 << 20);

// Writes a file by a temporary file and a rename in the same folder; `durable`
// flushes the data to the disk before the rename, so that a crash leaves the old
// file or the whole new one. Returns an empty text on success, else what failed.
std::string write_file_atomically(const std::string& path, std::string_view data, unsigned mode = 0644,
                                  bool durable = false);

// The text of errno for messages.
std::string error_text(int error);

}  // namespace Torka::Containers
