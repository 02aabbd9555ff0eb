#pragma once
#include "base/JsonData.h"
#include "base/UniqueFd.h"

#include <optional>
#include <string>

namespace Torka::Containers {

// File helpers of the image subsystem. Errors that "propagate" are std::system_error
// naming the path.
namespace ImageFiles {

// The file opened for reading (close-on-exec); failures propagate.
UniqueFd open_read(const std::string& path);
// Up to `count` bytes from the start of the file: exactly the bytes there are.
std::string head(const std::string& path, size_t count);
// The file parsed as JSON, or none.
std::optional<Json> read_json(const std::string& path);
// Unlinks the file; failures are ignored.
void try_delete(const std::string& path);

}  // namespace ImageFiles
}  // namespace Torka::Containers
