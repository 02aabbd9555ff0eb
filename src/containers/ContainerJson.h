#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"
#include "containers/DockerContainer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

class ContainerRegistry;
class DockerNetwork;

// How a container describes itself to the API: the inspect object (GET
// /containers/<id>/json), the list entry (GET /containers/json) and the per-network
// endpoint objects both of them hold. Every answer is built fresh from copies taken
// under the container's locks (Config, HostConfig and the Monitor, one at a time, never
// two together, and never the Monitor together with the engine's gate); nothing here
// changes the container.
namespace ContainerJson {

// GET /containers/<id>/json.
Json inspect(DockerContainer& container);
// One element of GET /containers/json.
Json summary(DockerContainer& container);
// Network name -> endpoint object, names in byte order.
Json networks_json(DockerContainer& container);

// GET /containers/json: the containers that are listed (all of them with `all` or a
// "status" or "exited" filter, else those that run) and pass the filters, newest first,
// at most `limit` of them when `limit` is 1 or more. Raises the filters' errors
// (ContainerFilters). Takes the engine's gate for the list only.
Json list(ContainerRegistry& registry, bool all, int64_t limit, const Filters& filters);

// ---- The pieces, over values already read from the container ----

// The run state, read in one hold of the container's Monitor.
struct RunSnapshot {
    DockerContainerState state = DockerContainerState::CREATED;
    int32_t exit_status = 0;
    int32_t pid = 0;
    std::optional<int64_t> started;  // wall-clock microseconds
    std::optional<int64_t> finished;
    std::optional<std::string> failure;
    int32_t restarts = 0;
    std::vector<std::string> exec_ids;
    std::map<std::string, std::vector<HostPort>> published;  // port key -> host ports of the last start
    std::string health_status;   // "" without a health check, "starting", "healthy", "unhealthy"
    std::optional<Json> health;  // State.Health, when the health state gives one
};
RunSnapshot run_snapshot(DockerContainer& container);

// RUNNING or PAUSED: the container's process exists.
bool has_process(DockerContainerState state);

// The inspect answer's State object.
Json state_json(const RunSnapshot& run);

// "Created", "Up 5 minutes (healthy)", "Exited (0) 2 seconds ago", ...; durations to `now_us`.
std::string status_text(const RunSnapshot& run, int64_t now_us);

// "Less than a second", "1 second", "42 seconds", "About a minute", "5 minutes",
// "About an hour", "3 hours", "2 days": the time from `since_us` to `now_us`.
std::string duration(int64_t since_us, int64_t now_us);

// The inspect answer's Config: the stored Config completed from the image's config
// (`image_config`, its "config" object; null when the image is gone) and the defaults.
Json config_view(const Json& config, const Json* image_config, const Labels& image_labels,
                 const std::string& hostname, const std::string& image);

// The inspect answer's HostConfig: the stored one without the engine's own members, with
// Docker's defaults for what is missing.
Json host_config_view(const Json& host_config);

// NetworkSettings.Ports of the inspect answer: empty unless the process exists; then every
// exposed port (container's, then image's) as null, and the published ones with their
// host addresses.
Json port_map(const Json& config, const Json* image_config, const std::map<std::string, std::vector<HostPort>>& published,
              bool running);

// The list entry's Ports: one object per published port and host address, then, while
// the process exists, the exposed ports that aren't published.
Json port_list(const Json& config, const Json* image_config, const std::map<std::string, std::vector<HostPort>>& published,
               bool running);

// One endpoint object of networks_json. `endpoint` is the live endpoint on that network
// (null while stopped) and `network` the network of that name (null when it is gone).
struct EndpointInput {
    std::string network_name;
    std::vector<std::string> aliases;
    Json config = Json::object();  // the endpoint settings asked for
    const Endpoint* endpoint = nullptr;
    const DockerNetwork* network = nullptr;
    // For DNSNames on user networks.
    std::string container_name;
    std::string short_id;
    std::string hostname;
};
Json endpoint_json(const EndpointInput& input);

}  // namespace ContainerJson

}  // namespace Torka::Containers
