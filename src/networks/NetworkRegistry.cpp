#include "networks/NetworkRegistry.h"

#include "http/DockerHttp.h"
#include "networks/NetworkFabric.h"

namespace Torka::Containers {

NetworkRegistry::NetworkRegistry(EngineServices& engine) : engine(engine), fabric_(std::make_unique<NetworkFabric>()) {}
NetworkRegistry::~NetworkRegistry() = default;

void NetworkRegistry::restore(const Json&) {}
Json NetworkRegistry::records() { return Json::array(); }
std::vector<std::shared_ptr<DockerNetwork>> NetworkRegistry::network_list() { return {}; }
std::vector<std::shared_ptr<DockerNetwork>> NetworkRegistry::all_networks() { return {}; }
std::shared_ptr<DockerNetwork> NetworkRegistry::network_by_id(const std::string&) { return nullptr; }
std::shared_ptr<DockerNetwork> NetworkRegistry::find_network(const std::string&) { return nullptr; }
std::string NetworkRegistry::network_named(const std::string& key) { return key == "default" ? "bridge" : key; }
void NetworkRegistry::validate_endpoint(const Json&, const DockerNetwork&) {}
void NetworkRegistry::check_mac(const std::string&) {}
void NetworkRegistry::route_networks(HttpRequest& request, HttpBody&, HttpConnection& connection) {
    engine.not_found(request, connection);
}
void NetworkRegistry::vm_stopped() {}

}  // namespace Torka::Containers
