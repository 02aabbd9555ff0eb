#pragma once
// The engine as a family's unit tests see it: a real gate, no VM and no agent, an
// optional image store, and records of the saves, events and log lines the family
// asked for, which the tests read back. Test engines with registries build on it.
#include "engine/EngineServices.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Torka::Containers::Testing {

// Whether the calling thread leaves `gate` free: another thread can take it. Other
// threads of a test may hold it for a moment, so the helper tries for a while; only a
// gate held by the caller keeps it out for good.
inline bool is_free(std::recursive_mutex& gate) {
    bool taken = false;
    std::thread([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(taken = gate.try_lock()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (taken) gate.unlock();
    }).join();
    return taken;
}

class FakeEngineServices : public EngineServices {
public:
    struct Event {
        std::string type, action, id;
        std::map<std::string, std::string> attributes;
    };

    explicit FakeEngineServices(std::string root = "/nonexistent/torka-test-engine") : paths_(std::move(root)) {}
    FakeEngineServices(const FakeEngineServices&) = delete;
    FakeEngineServices& operator=(const FakeEngineServices&) = delete;

    std::recursive_mutex& engine_gate() override { return gate; }
    // Saving while holding the gate would deadlock the real engine; with
    // `check_gate_on_save` the fake records any such save.
    void save_state() override {
        if (check_gate_on_save && !is_free(gate)) saved_under_gate = true;
        saves++;
    }
    void emit(const std::string& type, const std::string& action, const std::string& id,
              const std::map<std::string, std::string>& attributes) override {
        std::lock_guard lock(mutex);
        events.push_back(Event{type, action, id, attributes});
    }
    void log_change(const std::string& change, const HttpRequest&, HttpConnection&) override {
        std::lock_guard lock(mutex);
        changes.push_back(change);
    }
    void not_found(const HttpRequest&, HttpConnection& connection) override { connection.error(404, "page not found"); }
    bool is_shutting_down() const override { return false; }
    const ContainerPaths& paths() const override { return paths_; }
    const std::shared_ptr<ContainerVM>& vm() const override { return vm_; }
    const std::shared_ptr<ContainerAgent>& agent() const override { return agent_; }
    const std::shared_ptr<ImageStore>& images() const override { return images_; }

    std::recursive_mutex gate;
    std::atomic<int> saves{0};
    bool check_gate_on_save = false;
    std::atomic<bool> saved_under_gate{false};
    // Guards `events` and `changes` against the family's other threads.
    std::mutex mutex;
    std::vector<Event> events;
    std::vector<std::string> changes;

protected:
    ContainerPaths paths_;
    std::shared_ptr<ContainerVM> vm_;
    std::shared_ptr<ContainerAgent> agent_;
    std::shared_ptr<ImageStore> images_;
};

}  // namespace Torka::Containers::Testing
