#include "volumes/VolumeRegistry.h"

#include "http/DockerHttp.h"

namespace Torka::Containers {

class DockerVolume {};

VolumeRegistry::VolumeRegistry(EngineServices& engine) : engine(engine) {}
VolumeRegistry::~VolumeRegistry() = default;

void VolumeRegistry::restore(const Json&) {}
Json VolumeRegistry::records() { return Json::array(); }
std::vector<std::shared_ptr<DockerVolume>> VolumeRegistry::volume_list() { return {}; }
std::shared_ptr<DockerVolume> VolumeRegistry::find(const std::string&) { return nullptr; }
std::shared_ptr<DockerVolume> VolumeRegistry::volume(const std::string&, const Labels&, bool) { return nullptr; }
void VolumeRegistry::remove_volume(const std::shared_ptr<DockerVolume>&) {}
bool VolumeRegistry::remove_if_unused(const std::string&) { return false; }
void VolumeRegistry::route_volumes(HttpRequest& request, HttpBody&, HttpConnection& connection) {
    engine.not_found(request, connection);
}

}  // namespace Torka::Containers
