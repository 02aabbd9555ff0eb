#pragma once
#include "base/DockerError.h"

#include <string>

namespace Torka::Containers {

// The error every sandbox operation raises. Unlike docker_error, the status stays what it
// is given even when the Docker API has no such code, so that 410 (a deleted sandbox) and
// 429 (the limits) reach the client with their own numbers.
DockerError sandbox_error(int status, const std::string& message);

}  // namespace Torka::Containers
