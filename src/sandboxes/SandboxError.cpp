/*
 * Wraps the status and message in a DockerError through its constructor.
 */
#include "sandboxes/SandboxError.h"

namespace Torka::Containers {

DockerError sandbox_error(int status, const std::string& message) { return DockerError(status, message); }

}  // namespace Torka::Containers
