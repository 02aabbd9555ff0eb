#include "containers/ContainerRegistry.h"

#include "containers/DockerContainer.h"
#include "http/DockerHttp.h"
#include "networks/NetworkRegistry.h"
#include "volumes/VolumeRegistry.h"

namespace Torka::Containers {

ContainerRegistry::ContainerRegistry(EngineServices& engine, NetworkRegistry& networks, VolumeRegistry& volumes)
    : engine_(engine), networks_(networks), volumes_(volumes) {}
ContainerRegistry::~ContainerRegistry() = default;

void ContainerRegistry::restore(const Json&) {}
Json ContainerRegistry::records() { return Json::array(); }
void ContainerRegistry::remove_leftovers() {}
std::vector<std::shared_ptr<DockerContainer>> ContainerRegistry::container_list() { return {}; }
std::shared_ptr<DockerContainer> ContainerRegistry::find_container(const std::string&) { return nullptr; }
std::shared_ptr<DockerContainer> ContainerRegistry::find_by_name(const std::string&) { return nullptr; }
DockerError ContainerRegistry::name_in_use(const std::string& name, const std::string& other_id) {
    return DockerError(409, "Conflict. The container name \"/" + name + "\" is already in use by container \"" +
                                other_id +
                                "\". You have to remove (or rename) that container to be able to reuse that name.");
}
bool ContainerRegistry::valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
    }
    return true;
}
Outcome ContainerRegistry::route_containers(HttpRequest& request, HttpBody&,
                                            const std::shared_ptr<HttpConnection>& connection) {
    engine_.not_found(request, *connection);
    return Outcome::ANSWERED;
}
ContainerRegistry::Counts ContainerRegistry::counts() { return {}; }
bool ContainerRegistry::is_busy() { return false; }
void ContainerRegistry::vm_stopped() {}

}  // namespace Torka::Containers
