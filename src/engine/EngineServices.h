#pragma once
#include "engine/ContainerPaths.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Torka::Containers {

class ContainerAgent;
class ContainerVM;
class HttpConnection;
class HttpRequest;
class ImageStore;

// What a handler did with its connection: answered it (the connection may serve
// another request) or took it over (the serve loop must leave it alone).
enum class Outcome { ANSWERED = 0, HIJACKED = 1 };

// The narrow view of the engine that the object families (networks, volumes,
// containers, exec) work through, so that each can be read and tested without
// the whole engine. The engine implements it.
class EngineServices {
public:
    virtual ~EngineServices() = default;

    // The recursive lock over the maps of containers, networks, volumes and exec
    // instances. Held only for lookups and changes, never while the agent, a
    // registry or a client is being talked to.
    virtual std::recursive_mutex& engine_gate() = 0;
    // Writes state.json from every family's records; takes the engine's save lock and
    // then `engine_gate`, so never call it holding the gate. A write that fails is
    // logged and raises a DockerError (500): a change a client asked for is answered
    // as failed, and its caller takes the change back, so nothing is reported saved
    // that a restart would lose.
    virtual void save_state() = 0;
    // save_state for changes that already happened and can't be taken back (a
    // container that ended, a stop): a failed write is logged only. True when saved.
    bool save_state_logged() noexcept {
        try {
            save_state();
            return true;
        } catch (...) {
            return false;
        }
    }
    virtual void emit(const std::string& type, const std::string& action, const std::string& id,
                      const std::map<std::string, std::string>& attributes = {}) = 0;
    // A change asked for by a client, for the engine log.
    virtual void log_change(const std::string& change, const HttpRequest& request, HttpConnection& connection) = 0;
    // Records the request as unsupported and answers 404 "page not found".
    virtual void not_found(const HttpRequest& request, HttpConnection& connection) = 0;
    virtual bool is_shutting_down() const = 0;

    virtual const ContainerPaths& paths() const = 0;
    virtual const std::shared_ptr<ContainerVM>& vm() const = 0;
    virtual const std::shared_ptr<ContainerAgent>& agent() const = 0;
    virtual const std::shared_ptr<ImageStore>& images() const = 0;
};

}  // namespace Torka::Containers
