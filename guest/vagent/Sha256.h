// Sha256.h
#pragma once
// SHA-256 (FIPS 180-4) for the agent, which links no crypto library: the digests
// of the kept seccomp programs and the check of a profile's key.
//
// Pure code, unit tested on the host.

#include <string>
#include <string_view>

namespace Torka::Containers {

// The digest of `bytes` as 64 lowercase hex digits.
std::string sha256_hex_of(std::string_view bytes);

}  // namespace Torka::Containers
