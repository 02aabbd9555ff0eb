/*
 * Records why an engine start failed and moves that record to and from the engine folder's failure
 * file as a small JSON object. to_name and failure_code_from_name map each code to its name in the
 * file and back, with SETUP as the catch-all both ways. to_json feeds write. read rebuilds a value
 * through the three-argument constructor, so a stored time is kept and not replaced by the moment
 * of reading.
 */
#include "engine/ContainerEngineFailure.h"

#include <exception>

#include "base/Time.h"
#include "engine/EngineLog.h"

namespace Torka::Containers {

const char* to_name(EngineFailureCode code) {
    switch (code) {
        case EngineFailureCode::FOLDER_IN_USE: return "folderInUse";
        case EngineFailureCode::SOCKET_IN_USE: return "socketInUse";
        case EngineFailureCode::SOCKET_PATH_TOO_LONG: return "socketPathTooLong";
        case EngineFailureCode::FOLDER_NOT_SHARED: return "folderNotShared";
        case EngineFailureCode::CANT_LISTEN: return "cantListen";
        // SETUP breaks out of the switch, so it and any value outside the enum share the one
        // "setup" return below.
        case EngineFailureCode::SETUP: break;
    }
    return "setup";
}

EngineFailureCode failure_code_from_name(std::optional<std::string_view> name) {
    if (!name) return EngineFailureCode::SETUP;
    // SETUP is left out of this list because "setup" and every unknown name both reach the SETUP
    // return after the loop.
    for (auto code : {EngineFailureCode::FOLDER_IN_USE, EngineFailureCode::SOCKET_IN_USE,
                      EngineFailureCode::SOCKET_PATH_TOO_LONG, EngineFailureCode::FOLDER_NOT_SHARED,
                      EngineFailureCode::CANT_LISTEN})
        if (*name == to_name(code)) return code;
    return EngineFailureCode::SETUP;
}

ContainerEngineFailure::ContainerEngineFailure(EngineFailureCode code, std::string message)
    : code(code), message(std::move(message)), time(real_time_us()) {}

Json ContainerEngineFailure::to_json() const {
    Json node = Json::object();
    node["code"] = to_name(code);
    node["message"] = message;
    node["time"] = iso8601(time);
    return node;
}

void ContainerEngineFailure::write(const ContainerPaths& paths) const {
    try {
        // Any std::exception from the write is caught here and logged, so write never throws to
        // its caller.
        JsonData::write_atomically(paths.engine_failure(), to_json());
    } catch (const std::exception& error) {
        EngineLog::internal_error(std::string("the failure file couldn't be written: ") + error.what());
    }
}

std::optional<ContainerEngineFailure> ContainerEngineFailure::read(const ContainerPaths& paths) {
    auto node = JsonData::read_file(paths.engine_failure());
    if (!node || !node->is_object()) return std::nullopt;
    auto code = JsonData::optional_string_of(*node, "code");
    std::optional<int64_t> time;
    // A missing "time" and one that doesn't parse both leave `time` empty, and the constructor
    // call below then uses the current wall-clock time.
    if (auto text = JsonData::optional_string_of(*node, "time")) time = parse_iso8601(*text);
    // Example: {"code": "nope", "message": "x"} reads as SETUP with message "x", stamped with the
    // moment of reading.
    return ContainerEngineFailure(code ? failure_code_from_name(*code) : EngineFailureCode::SETUP,
                                  JsonData::string_of(*node, "message"), time ? *time : real_time_us());
}

}  // namespace Torka::Containers
