#pragma once
// An engine for the network family's tests: a real gate, no VM and no agent, and
// records of what the family asked of it.
#include "engine/EngineServices.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

class FakeEngine : public EngineServices {
public:
    struct Event {
        std::string type, action, id;
        std::map<std::string, std::string> attributes;
    };

    std::recursive_mutex& engine_gate() override { return gate; }
    void save_state() override { saves++; }
    void emit(const std::string& type, const std::string& action, const std::string& id,
              const std::map<std::string, std::string>& attributes) override {
        events.push_back(Event{type, action, id, attributes});
    }
    void log_change(const std::string& change, const HttpRequest&, HttpConnection&) override {
        changes.push_back(change);
    }
    void not_found(const HttpRequest&, HttpConnection& connection) override { connection.error(404, "page not found"); }
    bool is_shutting_down() const override { return false; }
    const ContainerPaths& paths() const override { return paths_; }
    const std::shared_ptr<ContainerVM>& vm() const override { return vm_; }
    const std::shared_ptr<ContainerAgent>& agent() const override { return agent_; }
    const std::shared_ptr<ImageStore>& images() const override { return images_; }

    std::recursive_mutex gate;
    int saves = 0;
    std::vector<Event> events;
    std::vector<std::string> changes;

private:
    ContainerPaths paths_{"/tmp/torka-networks-test"};
    std::shared_ptr<ContainerVM> vm_;
    std::shared_ptr<ContainerAgent> agent_;
    std::shared_ptr<ImageStore> images_;
};

// A file with the given text, removed when the value goes.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& text) {
        char name[] = "/tmp/torka-networks-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) close(fd);
        std::ofstream(path_) << text;
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace Torka::Containers
