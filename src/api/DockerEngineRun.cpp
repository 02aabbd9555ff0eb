// The engine run of the process: checks, listening, signal watches and the main loop.
#include "api/DockerEngine.h"

#include "base/Threads.h"
#include "containers/ContainerRegistry.h"
#include "engine/ContainerEngineFailure.h"
#include "engine/ContainerSettings.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "engine/EngineRun.h"
#include "engine/Paths.h"
#include "http/DockerHttp.h"
#include "images/BuildKitRelay.h"
#include "vm/ContainerVM.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Torka::Containers {

// Every start failure is thrown as an EngineStartError, written as the failure record and returned
// as 0 when run as a service or 1 otherwise. A normal run doesn't return: it ends the process
// through _Exit with the quit code.
int DockerEngine::run(const ContainerPaths& paths, const std::optional<std::string>& given_socket, int memory,
                      int cpus, bool as_service) {
    int lock = -1;
    std::shared_ptr<DockerEngine> engine;
    // The HTTP layer sits below the engine log: hand it the log for its internal errors.
    HttpConnection::set_error_log([](const std::string& message) { EngineLog::internal_error(message); });
    try {
        try {
            paths.prepare();
        } catch (const std::exception& error) {
            throw start_failure(EngineFailureCode::SETUP, "The container engine's folder couldn't be made at " +
                                                              paths.root() + ": " + error.what());
        }
        // A result of -11 is reported as the folder already in use by another engine. Any other
        // negative result is a setup failure.
        lock = torka_engine_lock(paths.lock_file());
        if (lock == -11)
            throw start_failure(EngineFailureCode::FOLDER_IN_USE,
                                "Another container engine already uses " + paths.root() + ".");
        if (lock < 0)
            throw start_failure(EngineFailureCode::SETUP,
                                "The container engine's lock couldn't be made at " + paths.lock_file() + ".");

        std::string socket = given_socket ? *given_socket : paths.socket();
        // Only the default socket's folder is prepared; the folder of a given socket is left
        // untouched.
        if (!given_socket) prepare_private_folder(folder_of(socket));
        std::string build_kit = ContainerPaths::buildkit_socket_for(socket);
        // A Unix socket path holds 108 bytes including the terminating NUL, so paths longer than
        // 107 bytes are refused before listening.
        for (auto* path : {&socket, &build_kit})
            if (path->size() > 107)
                throw start_failure(EngineFailureCode::SOCKET_PATH_TOO_LONG,
                                    "The container engine's socket path is too long (108 bytes at most): " + *path);
        // If an engine already answers on the socket, the start fails instead of taking over its
        // path.
        if (DockerHttpServer::is_answering(socket))
            throw start_failure(EngineFailureCode::SOCKET_IN_USE,
                                "Another container engine already runs on " + socket +
                                    ". Quit it, or turn off Containers in its Torka.");

        // The VM gets a loader rather than fixed values. Each load applies the command line's
        // memory and cpus, but only when they are above zero.
        auto settings = [paths, memory, cpus] {
            auto loaded = ContainerSettings::load(paths);
            if (memory > 0) loaded.memory_mb = memory;
            if (cpus > 0) loaded.cpus = cpus;
            return loaded;
        };
        auto vm = std::make_shared<ContainerVM>(paths, settings, [](const std::string& line) { EngineLog::write(line); });
        engine = std::make_shared<DockerEngine>(paths, vm);
        engine->build_kit_socket = build_kit;

        engine->server = std::make_shared<DockerHttpServer>(
            socket, [weak = std::weak_ptr<DockerEngine>(engine)](std::shared_ptr<HttpConnection> connection) {
                if (auto self = weak.lock()) self->serve(std::move(connection));
            });
        // If the relay can't be made, the server that already started is stopped before the
        // failure is reported.
        try {
            engine->server->start();
            // BuildKit's own socket beside the API socket; its connections wait for start().
            engine->build_kit = std::make_shared<BuildKitRelay>(build_kit, engine->agent(), engine->images());
        } catch (const std::exception& error) {
            engine->server->stop();
            throw start_failure(EngineFailureCode::CANT_LISTEN,
                                "The container engine can't listen on " + socket + ": " + error.what());
        }

        set_api_socket(real_path(socket));
        ::unlink(paths.engine_failure().c_str());
        // Policy containers start only when the saved state didn't come from a restart quit.
        if (engine->starts_containers()) engine->containers().start_policy_containers();

        MainLoop loop;
        engine->loop = &loop;
        // Each signal is watched once. quit runs on its own thread, so the main loop keeps running
        // while quit stops the VM and then tells the loop to quit.
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            loop.watch_signal_once(signal, [engine] {
                detached_thread("Quit", [engine] { engine->quit(0); });
            });

        EngineLog::write("Torka's container engine 15, pid " + std::to_string(::getpid()) +
                         ": DOCKER_HOST=unix://" + socket);
        EngineLog::write(
            "Builds: docker buildx create --name torka --driver remote --driver-opt default-load=true unix://" +
            build_kit);
        // BuildKit connections are served only from here, after the log lines and just before the
        // loop runs.
        engine->build_kit->start();
        loop.run();
        engine->loop = nullptr;
        ::close(lock);
        // Everything is saved and the VM stopped. Threads that nobody joins (the quit
        // thread, the VM's helpers) may still hold the engine or its parts: ending the
        // process here keeps them from meeting objects that exit() is destroying.
        int code = engine->quit_code();
        std::fflush(nullptr);
        // _Exit skips static destructors and atexit handlers, so output is flushed by hand first.
        std::_Exit(code);
    } catch (const EngineStartError& error) {
        EngineLog::write(std::string("Torka's container engine: ") + error.what());
        ContainerEngineFailure(error.code(), error.what()).write(paths);
        // Whatever was started is stopped before returning.
        if (engine && engine->server) engine->server->stop();
        if (engine && engine->build_kit) engine->build_kit->stop();
        return as_service ? 0 : 1;
    }
}

}  // namespace Torka::Containers

int torka_run_engine(const Torka::Containers::ContainerPaths& paths, std::optional<std::string> socket, int memory,
                     int cpus, bool service) {
    return Torka::Containers::DockerEngine::run(paths, socket, memory, cpus, service);
}
