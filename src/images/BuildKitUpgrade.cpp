// The HTTP/2 upgrades of the API socket that the Docker CLI's own BuildKit path uses:
// POST /grpc (BuildKit's API) and POST /session (the client's side of a build session).
// Each upgraded connection goes to the guest's build bridge, which tells the two kinds
// apart by a one-line preface; when the bridge can't be reached, a gRPC client gets an
// error it can show instead of a broken connection.
#include "images/ImageStore.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "engine/EngineLog.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "images/BuildKitRelay.h"
#include "images/GrpcErrorReply.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"
#include "vm/Relay.h"

#include <cerrno>
#include <poll.h>

namespace Torka::Containers {

namespace {

// The guest's build bridge: it serves upgraded /grpc and /session connections.
constexpr const char* BRIDGE_SOCKET = "/run/buildkit/bridge.sock";
// The first bytes of a client read before its connection goes anywhere.
constexpr size_t FIRST_READ = 65536;
// How long an upgraded client may take to send its first bytes.
constexpr int FIRST_READ_WAIT_MS = 30000;

const char* const UPGRADED =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

// True once the descriptor has something to read (or its peer left), false after
// `wait_ms` without either.
bool wait_readable(int fd, int wait_ms) {
    pollfd watch{fd, POLLIN, 0};
    while (true) {
        int ready = ::poll(&watch, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// The preface of a session: "SESSION " + a JSON object of the session headers + "\n".
// Every header that names the session or what it exposes is passed on; the list of gRPC
// methods arrives as one header value joined by ", " and travels as a list.
std::string session_preface(const HttpRequest& request) {
    Json members = Json::object();
    for (const auto& [name, value] : request.headers) {  // names are lower-case already
        if (!name.starts_with("x-docker-expose-session-") && !name.starts_with("x-buildkit-session-")) continue;
        Json values = Json::array();
        if (name == "x-docker-expose-session-grpc-method") {
            size_t from = 0;
            while (true) {
                size_t comma = value.find(", ", from);
                values.push_back(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 2;
            }
        } else {
            values.push_back(value);
        }
        members[name] = std::move(values);
    }
    return "SESSION " + JsonData::text(members) + "\n";
}

// The "Build connection" thread: the upgraded connection relayed to the build bridge, or,
// when the bridge can't be reached, answered with the reason.
void relay_build(ImageStore& store, const std::shared_ptr<HttpConnection>& connection, const std::string& preface,
                 std::string pending, bool is_session, const std::string& builder_hint) {
    if (pending.empty()) {
        // The bridge needs the client's first bytes, and so does the error reply: a client
        // that sends nothing is not waited for without end.
        std::optional<std::string> first;
        if (wait_readable(connection->fd(), FIRST_READ_WAIT_MS)) first = connection->read(FIRST_READ);
        if (!first || first->empty()) {
            connection->close();
            return;
        }
        pending = std::move(*first);
    }

    store.build_connection(+1);
    std::optional<std::string> failure;
    try {
        const auto& agent = store.agent();
        if (!agent) throw DockerError(500, "The engine has no container VM.");
        agent->vm()->ensure_running();
        BuildKitRelay::start_daemon(*agent, store.registry_hosts(), true);
        auto bridge = agent->proxy_path(BRIDGE_SOCKET);
        if (!bridge->write(preface + pending)) {
            bridge->close();
            throw DockerError(500, "The container VM's agent hung up.");
        }
        relay_join(*connection, *bridge, [connection] { connection->close_write(); });
    } catch (const std::exception& error) {
        failure = error.what();
    }
    store.build_connection(-1);

    if (failure) {
        std::string text = "Torka's container engine couldn't reach BuildKit in its VM: " + *failure;
        EngineLog::write(text);
        // A session's client has no use for a gRPC answer: its build fails on the /grpc side.
        if (!is_session) GrpcErrorReply::serve(*connection, pending, text + " " + builder_hint);
    }
    connection->close();
}

}  // namespace

bool ImageStore::upgrade_build(HttpRequest& request, HttpBody& body, const std::shared_ptr<HttpConnection>& connection,
                               const std::string& builder_hint) {
    bool is_session = !request.components.empty() && request.components[0] == "session";
    int status = is_session ? 400 : 500;
    body.drain();

    auto upgrade = request.header("upgrade");
    if (!upgrade) throw DockerError(status, "no upgrade proto in request");
    if (lowercase(*upgrade) != "h2c") throw DockerError(status, "protocol " + *upgrade + " not supported");

    std::string preface = "GRPC\n";
    if (is_session) {
        auto uuid = request.header("x-docker-expose-session-uuid");
        if (!uuid || uuid->empty()) throw DockerError(400, "no session id in request");
        preface = session_preface(request);
    }

    connection->write(UPGRADED);
    // Bytes the client sent right behind its request (often the HTTP/2 preface) are read
    // from the socket already: they travel on with the connection.
    std::string pending = connection->take_buffered();
    try {
        detached_thread("Build connection", [this, connection, preface, pending = std::move(pending), is_session,
                                             builder_hint]() mutable {
            relay_build(*this, connection, preface, std::move(pending), is_session, builder_hint);
        });
    } catch (const std::system_error&) {
        // No thread for it: the client sees its connection end instead of hanging.
        connection->close();
    }
    return true;
}

}  // namespace Torka::Containers
