#pragma once
// An engine without a VM for the inspect, list and filter tests: a fresh engine folder,
// an image store over it, and the network, volume and container registries.
#include "../support/FakeEngineServices.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "images/DockerImage.h"
#include "images/ImageName.h"
#include "images/ImageStore.h"
#include "networks/NetworkRegistry.h"
#include "volumes/VolumeRegistry.h"

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdlib.h>
#include <string>

namespace Torka::Containers {

class JsonTestEngine : public Testing::FakeEngineServices {
public:
    JsonTestEngine() : FakeEngineServices(make_root()) {
        std::filesystem::create_directories(paths_.root() + "/Blobs");
        std::filesystem::create_directories(paths_.root() + "/Transfers");
        images_ = std::make_shared<ImageStore>(paths_, nullptr);
        networks = std::make_unique<NetworkRegistry>(*this);
        volumes = std::make_unique<VolumeRegistry>(*this);
        containers = std::make_unique<ContainerRegistry>(*this, *networks, *volumes);
    }
    ~JsonTestEngine() override {
        containers.reset();
        volumes.reset();
        networks.reset();
        images_.reset();
        std::filesystem::remove_all(paths_.root());
    }

    // Stores an image whose config document has `config` as its "config" member, tagged
    // `tag`; returns its id.
    std::string add_image(const std::string& tag, const Json& config) {
        std::string document = JsonData::text(Json{{"architecture", "amd64"}, {"os", "linux"},
                                                   {"created", "2024-01-01T00:00:00Z"}, {"config", config}});
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(document.data()), document.size(), digest);
        std::string id = "sha256:";
        for (unsigned char byte : digest) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            id += hex;
        }
        std::ofstream(paths_.blob(id), std::ios::binary) << document;
        images_->register_image(std::make_shared<DockerImage>(document, id, std::vector<ImageName>{ImageName(tag)},
                                                              std::vector<std::string>{}, std::vector<std::string>{}, 0));
        return id;
    }

    // A container made from a create body, stored in the registry.
    std::shared_ptr<DockerContainer> create(const std::string& id, const std::string& name, const std::string& image,
                                            const std::string& image_id, const Json& body) {
        auto container = std::make_shared<DockerContainer>(*containers, id, name, image, image_id, body);
        containers->store(container);
        return container;
    }

    // A container restored from a record (the only way to an exited one without a VM).
    std::shared_ptr<DockerContainer> restore(const Json& record) {
        auto container = DockerContainer::from_record(record, *containers);
        if (container) containers->store(container);
        return container;
    }

    std::unique_ptr<NetworkRegistry> networks;
    std::unique_ptr<VolumeRegistry> volumes;
    std::unique_ptr<ContainerRegistry> containers;

private:
    static std::string make_root() {
        char pattern[] = "/tmp/container-json-XXXXXX";
        return mkdtemp(pattern);
    }
};

}  // namespace Torka::Containers
