#pragma once
// An engine without a VM for the create, mount and record tests: a home folder of its
// own under /var/tmp (so /tmp stays an extra share, as on a desktop), the engine folder
// inside it, an image store over it and the three registries. Records the saves and
// events it is asked for.
#include "../support/FakeEngineServices.h"
#include "containers/ContainerRegistry.h"
#include "containers/DockerContainer.h"
#include "images/DockerImage.h"
#include "images/ImageName.h"
#include "images/ImageStore.h"
#include "base/Text.h"
#include "networks/NetworkRegistry.h"
#include "volumes/VolumeRegistry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdlib.h>
#include <string>
#include <vector>

namespace Torka::Containers::Testing {

class RecordTestEngine : public FakeEngineServices {
public:
    RecordTestEngine() : RecordTestEngine(make_home()) {}
    ~RecordTestEngine() override {
        containers.reset();
        volumes.reset();
        networks.reset();
        images_.reset();
        std::filesystem::remove_all(home_);
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        else ::unsetenv("HOME");
        if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    }
    const std::string& home() const { return home_; }

    // Stores an image whose config document has `config` as its "config" member, tagged
    // `tag`; returns its id.
    std::string add_image(const std::string& tag, const Json& config, const std::string& architecture = "amd64") {
        std::string document = JsonData::text(Json{{"architecture", architecture},
                                                   {"os", "linux"},
                                                   {"created", "2024-01-01T00:00:00Z"},
                                                   {"config", config}});
        std::string id = "sha256:" + sha256_hex(document);
        std::ofstream(paths_.blob(id), std::ios::binary) << document;
        images_->register_image(std::make_shared<DockerImage>(document, id, std::vector<ImageName>{ImageName(tag)},
                                                              std::vector<std::string>{}, std::vector<std::string>{}, 0));
        return id;
    }

    // POST /containers/create's work without HTTP.
    Json create(const Json& body, const std::optional<std::string>& name = std::nullopt,
                const std::optional<std::string>& platform = std::nullopt) {
        return containers->create_container(body, name, platform);
    }

    std::unique_ptr<NetworkRegistry> networks;
    std::unique_ptr<VolumeRegistry> volumes;
    std::unique_ptr<ContainerRegistry> containers;

private:
    explicit RecordTestEngine(const std::string& home) : FakeEngineServices(home + "/engine"), home_(home) {
        const char* old_home = std::getenv("HOME");
        if (old_home) saved_home = old_home;
        const char* old_tmpdir = std::getenv("TMPDIR");
        if (old_tmpdir) saved_tmpdir = old_tmpdir;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("TMPDIR");
        std::filesystem::create_directories(paths_.root() + "/Blobs");
        std::filesystem::create_directories(paths_.root() + "/Transfers");
        std::filesystem::create_directories(paths_.root() + "/Bundles");
        std::filesystem::create_directories(paths_.root() + "/Logs");
        images_ = std::make_shared<ImageStore>(paths_, nullptr);
        networks = std::make_unique<NetworkRegistry>(*this);
        volumes = std::make_unique<VolumeRegistry>(*this);
        containers = std::make_unique<ContainerRegistry>(*this, *networks, *volumes);
    }

    static std::string make_home() {
        std::string pattern = "/var/tmp/torka-containers-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::string home_;
    std::optional<std::string> saved_home, saved_tmpdir;
};

}  // namespace Torka::Containers::Testing
