#pragma once
#include "base/JsonData.h"
#include "engine/EngineServices.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

class DockerContainer;
class DockerExec;
class HttpBody;
class HttpConnection;
class HttpRequest;

// The engine's exec instances: the map from exec id to instance (under the engine's
// gate), the create request of a container, the /exec routes and the two engine
// extensions that signal an exec's process and give it a deadline.
//
// The map is kept small: an exec whose container was removed is dropped, and so is a
// finished exec once FINISHED_KEPT_US have passed since its end (long enough for a
// client to read its exit code).
class ExecRegistry {
public:
    static constexpr int64_t FINISHED_KEPT_US = 10LL * 60 * 1000000;

    explicit ExecRegistry(EngineServices& engine);

    // POST /containers/<id>/exec for the container (none: 404 with the reference).
    // 400 "No exec command specified" without a Cmd of texts; 409 when the container
    // doesn't run. Answers 201 {"Id"}.
    void create_exec(const std::shared_ptr<DockerContainer>& container, const std::string& reference,
                     const Json& body, HttpConnection& connection);
    // The exec of the id, after dropping what the map no longer needs; 404
    // "No such exec instance: %s".
    std::shared_ptr<DockerExec> find_exec(const std::string& id);
    // Everything under /exec.
    Outcome route_exec(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection);
    // POST /_torka/exec/<id>/kill?signal=...
    void signal_exec(const std::string& id, const std::optional<std::string>& signal);
    // POST /_torka/exec/<id>/deadline?seconds=...&grace=...
    void deadline_exec(const std::string& id, const std::optional<std::string>& seconds,
                       const std::optional<std::string>& grace);

    // How many instances the map holds (after dropping).
    size_t size();

    // Whether an exec is kept: its container isn't removed, and it hasn't finished
    // more than FINISHED_KEPT_US before `now_us` (monotonic).
    static bool keeps(bool container_removed, bool running, std::optional<int64_t> finished_at, int64_t now_us);

private:
    // Drops what `keeps` refuses and gives the dropped execs of containers that are still
    // there, for `forget` to take out of their containers' ExecIDs once the gate is
    // released. Caller holds the engine's gate.
    std::vector<std::shared_ptr<DockerExec>> sweep();
    static void forget(const std::vector<std::shared_ptr<DockerExec>>& dropped);

    EngineServices& engine_;
    std::map<std::string, std::shared_ptr<DockerExec>> execs;  // under the engine's gate
};

}  // namespace Torka::Containers
