// The BuildKit relay socket: buildx's "remote" builder connects here, and every
// connection is piped to buildkitd's own socket in the VM.
#include "images/BuildKitRelay.h"

#include "base/DockerError.h"
#include "engine/EngineLog.h"
#include "http/DockerHttpServer.h"
#include "images/ImageStore.h"
#include "vm/ContainerAgent.h"
#include "vm/Relay.h"

namespace Torka::Containers {

struct BuildKitRelay::Lifeline {
    std::mutex gate;  // over relay and inside
    std::condition_variable left;
    BuildKitRelay* relay = nullptr;
    int inside = 0;
};

BuildKitRelay::BuildKitRelay(std::string path, std::shared_ptr<ContainerAgent> agent_,
                             std::shared_ptr<ImageStore> images_)
    : path_(std::move(path)), agent(std::move(agent_)), images(std::move(images_)) {
    lifeline = std::make_shared<Lifeline>();
    lifeline->relay = this;
    // The server's handler speaks no HTTP: each connection is BuildKit's gRPC stream.
    server = std::make_shared<DockerHttpServer>(path_, [life = lifeline](std::shared_ptr<HttpConnection> connection) {
        BuildKitRelay* relay;
        {
            std::lock_guard lock(life->gate);
            relay = life->relay;
            if (relay) life->inside++;
        }
        if (!relay) {
            connection->close();
            return;
        }
        relay->serve(std::move(connection));
    });
    try {
        // gRPC clients speak HTTP/2 at once: no HTTP head to wait for.
        server->serve_without_heads();
        server->start();
    } catch (const std::exception&) {
        server->stop();
        throw DockerError(500, "Can't listen on " + path_ + ".");
    }
}

BuildKitRelay::~BuildKitRelay() {
    stop();
    std::unique_lock lock(lifeline->gate);
    lifeline->relay = nullptr;
    // stop() woke every waiting connection; they leave serve()'s use of this object quickly.
    lifeline->left.wait(lock, [this] { return lifeline->inside == 0; });
}

void BuildKitRelay::start() {
    {
        std::lock_guard lock(gate);
        is_accepting = true;
    }
    opened.notify_all();
}

void BuildKitRelay::stop() {
    {
        std::lock_guard lock(gate);
        stopped.store(1);
    }
    opened.notify_all();
    server->stop();
}

void BuildKitRelay::serve(std::shared_ptr<HttpConnection> connection) {
    bool open;
    {
        std::unique_lock lock(gate);
        opened.wait(lock, [this] { return is_accepting || stopped.load() != 0; });
        open = stopped.load() == 0;
    }
    // From here on only these copies are used: the relay itself may go away meanwhile.
    auto life = lifeline;
    auto vm_agent = agent;
    auto store = images;
    {
        std::lock_guard lock(life->gate);
        life->inside--;
    }
    life->left.notify_all();

    if (!open || !vm_agent || !store) {
        connection->close();
        return;
    }
    store->build_connection(+1);
    try {
        start_daemon(*vm_agent, store->registry_hosts(), false);
        auto upstream = vm_agent->proxy_path(DAEMON_SOCKET);
        // When buildkitd ends its side, the client reads the end of its stream.
        relay_join(*connection, *upstream, [connection] { connection->close_write(); });
    } catch (const std::exception& error) {
        EngineLog::write(std::string("Torka's container engine couldn't reach BuildKit in its VM: ") + error.what());
        forget_daemon();  // the next connection checks the daemon again
        connection->close();
    }
    store->build_connection(-1);
}

}  // namespace Torka::Containers
