#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace Torka::Containers {

// Small append-only log files of the engine folder (such as the record of requests the
// engine does not support), which clients can make the engine write to.

// Appends `line` and a "\n" to the file at `path` (made with mode 0600 when missing). When
// the file would grow past `limit` bytes it first becomes `path` + ".1", replacing the
// previous one, so the two together stay near twice the limit. Failures are ignored: a log
// line is never worth failing a request for. Thread-safe within the process.
void append_capped_line(const std::string& path, std::string_view line, size_t limit);

// `text` with every control character (below 0x20, and 0x7F) and every "\" written as an
// escape ("\n", "\r", "\t", "\x1b", "\\"), so that client text keeps one entry on one line
// and can't forge another.
std::string escape_controls(std::string_view text);

}  // namespace Torka::Containers
