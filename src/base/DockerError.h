#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace Torka::Containers {

// The error every API handler raises: `status` is the HTTP status of the answer
// and what() is the message sent to the client as {"message": ...}.
class DockerError : public std::runtime_error {
public:
    enum Code : int {
        NOT_MODIFIED = 304,
        BAD_REQUEST = 400,
        UNAUTHORIZED = 401,
        FORBIDDEN = 403,
        NOT_FOUND = 404,
        NOT_ACCEPTABLE = 406,
        CONFLICT = 409,
        CLIENT_CLOSED = 499,
        SERVER = 500,
        NOT_IMPLEMENTED = 501,
        UNAVAILABLE = 503,
    };

    DockerError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A DockerError whose code is `status` when that is one of the known codes, else SERVER.
DockerError docker_error(int status, const std::string& message);

// The HTTP status for any error: a DockerError's code, 500 for every other kind.
int error_status(const std::exception& error);

// A short name of the error's kind for the engine log ("system_error", "runtime_error", ...),
// and its code (errno for system errors, 0 otherwise).
std::string error_domain(const std::exception& error);
int error_code(const std::exception& error);

}  // namespace Torka::Containers
