/*
 * Turns any exception into what an API answer and the engine log need: an HTTP status, a short
 * kind name and a numeric code. DockerError is the only kind that carries its own status; every
 * other kind maps to fixed fallbacks.
 */
#include "base/DockerError.h"

#include <system_error>
#include <typeinfo>

namespace Torka::Containers {

// Codes outside the listed set, such as 418 or 502, become SERVER (500), and the message is kept
// either way.
DockerError docker_error(int status, const std::string& message) {
    switch (status) {
    case DockerError::NOT_MODIFIED:
    case DockerError::BAD_REQUEST:
    case DockerError::UNAUTHORIZED:
    case DockerError::FORBIDDEN:
    case DockerError::NOT_FOUND:
    case DockerError::NOT_ACCEPTABLE:
    case DockerError::CONFLICT:
    case DockerError::CLIENT_CLOSED:
    case DockerError::NOT_IMPLEMENTED:
    case DockerError::UNAVAILABLE:
        return DockerError(status, message);
    default:
        return DockerError(DockerError::SERVER, message);
    }
}

int error_status(const std::exception& error) {
    if (auto* docker = dynamic_cast<const DockerError*>(&error)) return docker->status();
    return 500;
}

std::string error_domain(const std::exception& error) {
    // DockerError is tested first; any kind not listed falls through to plain "error".
    if (dynamic_cast<const DockerError*>(&error)) return "docker-error";
    if (dynamic_cast<const std::system_error*>(&error)) return "system-error";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "out-of-memory";
    return "error";
}

int error_code(const std::exception& error) {
    if (auto* docker = dynamic_cast<const DockerError*>(&error)) return docker->status();
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().value();
    return 0;
}

}  // namespace Torka::Containers
