#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonData.h"
#include "engine/ContainerPaths.h"

namespace Torka::Containers {

// Why the engine couldn't start; the values are those of EngineStartError.
enum class EngineFailureCode : int {
    FOLDER_IN_USE = 0,
    SOCKET_IN_USE = 1,
    SOCKET_PATH_TOO_LONG = 2,
    FOLDER_NOT_SHARED = 3,  // for the desktop application; the engine never reports it
    CANT_LISTEN = 4,
    SETUP = 5,
};

// "folderInUse", "socketInUse", "socketPathTooLong", "folderNotShared", "cantListen", "setup".
const char* to_name(EngineFailureCode code);
// The code of a name; SETUP for none or any other text.
EngineFailureCode failure_code_from_name(std::optional<std::string_view> name);

// The failure file `engine-status.json` that the desktop application reads after a failed
// start: {"code": name, "message": text, "time": ISO 8601 UTC}.
struct ContainerEngineFailure {
    EngineFailureCode code;
    std::string message;
    int64_t time;  // wall-clock microseconds (UTC); the moment of construction

    ContainerEngineFailure(EngineFailureCode code, std::string message);
    ContainerEngineFailure(EngineFailureCode code, std::string message, int64_t time)
        : code(code), message(std::move(message)), time(time) {}

    Json to_json() const;
    // Writes the file atomically; a failure is logged as an internal error and dropped.
    void write(const ContainerPaths& paths) const;
    // None when the file is missing, unreadable or not a JSON object. A missing message reads
    // as "", an unknown code as SETUP, and a time that doesn't parse as the moment of reading.
    static std::optional<ContainerEngineFailure> read(const ContainerPaths& paths);
};

}  // namespace Torka::Containers
