// The process entry of torka-containers: reads the command line, prepares the process and
// then runs either the keeper or the engine.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>

#include "base/MainLoop.h"
#include "engine/ContainerPaths.h"
#include "engine/EngineKeeper.h"
#include "engine/EngineLog.h"
#include "engine/EngineMain.h"
#include "engine/EngineProcess.h"
#include "engine/EngineRun.h"
#include "engine/EngineTls.h"

using namespace Torka::Containers;

int main(int argc, char** argv) {
    EngineTls::use_program_modules();
    std::setlocale(LC_ALL, "");

    EngineOptions options = parse_options(argc, argv);
    if (options.unknown) {
        std::fprintf(stderr, "torka-containers: unknown argument %s\n", options.unknown->c_str());
        return 2;
    }

    // The engine receives its quit signals through the main loop's signalfd, so they must be
    // blocked before any thread starts (threads inherit the mask). The keeper keeps their
    // default actions: a termination signal ends it while the engine goes on.
    if (!options.keep_alive) MainLoop::block_signals({SIGTERM, SIGINT, SIGHUP});
    std::signal(SIGPIPE, SIG_IGN);
    torka_engine_raise_file_limit();

    try {
        ContainerPaths paths = options.root ? ContainerPaths(*options.root) : ContainerPaths::current();
        if (options.service) EngineLog::redirect(options.log ? *options.log : paths.log());
        if (options.keep_alive) return EngineKeeper::run(options.engine_arguments, paths);
        return torka_run_engine(paths, options.socket, options.memory, options.cpus, options.service);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "torka-containers: %s\n", error.what());
        return 1;
    }
}
