#pragma once
#include "base/DockerObjects.h"
#include "containers/DockerContainer.h"
#include "containers/NamePattern.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Torka::Containers {

class ContainerRegistry;

// What the list filters look at in one container, read once from it.
struct ContainerFacts {
    std::string id;
    std::string name;      // without the leading "/"
    std::string image;     // the reference as the client gave it
    std::string image_id;
    DockerContainerState state = DockerContainerState::CREATED;
    int32_t exit_status = 0;
    std::string health_status;  // "" without a health check
    std::set<std::string> networks;
    // Per mount: the volume name ("" for other kinds) and the target.
    std::vector<std::pair<std::string, std::string>> mounts;
    Labels labels;  // the image's, then the container's over them
    int64_t created = 0;
    std::set<std::string> published;  // HostConfig.PortBindings keys, as "80/tcp"
    std::set<std::string> exposed;    // ExposedPorts keys of the container and the image
};

// The filters of one container list (`docker ps --filter ...`), read once per request:
// name expressions are compiled, ancestor images and before/since containers looked up.
// A container passes when every filter given holds:
//   id        some value is a prefix of the id
//   name      some value is found in the name (a regular expression, NamePattern): with
//             one leading "/" dropped searched in the name, or as given in "/" + name
//   status    the state's name is one of the values
//   exited    the state is "exited" and the exit code is one of the values
//   ancestor  some value names the container's image: by the image's id when the store
//             knows the value, or equal to the reference the container was made with
//   network   the container is attached to a network of one of the given names
//   volume    some value is the volume name or the target of one of its mounts
//   health    its health status ("none" without a health check) is one of the values
//   label     every value ("key" or "key=value") holds for its labels
//   before, since   it was made before / after the named container (404 when none)
//   is-task   "false"/"0" passes all, "true"/"1" none (no container is a swarm task)
//   publish, expose   a port ("80", "80/udp", "8000-8080/tcp") is published (PortBindings)
//             / exposed by it
// An empty value list of id, name, exited, ancestor, network or volume passes nothing.
// Other filter names are ignored.
class ContainerFilters {
public:
    // An ancestor value -> the id of the image it names, none when the store has none.
    using ImageIdOf = std::function<std::optional<std::string>(const std::string& reference)>;
    // A before/since value -> the creation time of the container it names; none when none.
    using CreatedOf = std::function<std::optional<int64_t>(const std::string& reference)>;

    // Looks images up in the engine's store and containers in the registry. Raises
    // DockerError 404 "No such container: %s" for an unknown before/since container and
    // 400 for an is-task, publish or expose value that can't be read.
    ContainerFilters(const Filters& filters, ContainerRegistry& registry);
    ContainerFilters(const Filters& filters, const ImageIdOf& image_id_of, const CreatedOf& created_of);

    // A "status" or "exited" filter lists stopped containers too.
    bool lists_all() const;

    bool matches(DockerContainer& container) const;
    bool matches(const ContainerFacts& facts) const;

    static ContainerFacts facts_of(DockerContainer& container);

private:
    // One port or port range of a publish/expose value.
    struct PortRange {
        int lower = 0, upper = 0;
        std::string proto;
    };
    // One name value, compiled twice (see above); a part that doesn't compile is none.
    struct NameFilter {
        std::optional<NamePattern> in_name;
        std::optional<NamePattern> in_slashed_name;
    };

    static std::vector<PortRange> port_ranges(const std::string& key, const std::vector<std::string>& values);
    static bool any_port_in(const std::set<std::string>& keys, const std::vector<PortRange>& ranges);

    Filters filters;
    std::vector<NameFilter> names;
    // The ancestor values with the image id each names (none when the store has none).
    std::vector<std::pair<std::string, std::optional<std::string>>> ancestors;
    std::optional<int64_t> before;  // creation time of the before/since containers
    std::optional<int64_t> since;
    bool tasks_only = false;
    std::optional<std::vector<PortRange>> publish;
    std::optional<std::vector<PortRange>> expose;
};

}  // namespace Torka::Containers
