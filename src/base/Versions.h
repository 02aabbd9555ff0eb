#pragma once

namespace Torka::Containers {

// The engine version and the API versions it answers, as the HTTP headers and the
// version and info answers give them.
inline constexpr const char* SERVER_VERSION = "29.0.0-torka";
inline constexpr const char* API_VERSION = "1.52";
inline constexpr const char* MIN_API_VERSION = "1.24";

}  // namespace Torka::Containers
