#pragma once
#include <string_view>

namespace Torka::Containers {

// Writes all of `data` to `fd`, again after an interrupted or partial write. False when a
// write fails (errno says why; EIO when a write took nothing).
bool write_all(int fd, std::string_view data);

}  // namespace Torka::Containers
