#include "exec/DockerExec.h"

#include "base/DockerObjects.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "containers/DockerContainer.h"
#include "engine/EngineServices.h"
#include "exec/CheckResult.h"
#include "exec/ExecSignals.h"
#include "exec/HealthState.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <unistd.h>

namespace Torka::Containers {

namespace {

const char* const NOT_STARTED = "the check couldn't start";

std::string timed_out(double timeout) {
    return "Health check exceeded timeout (" + std::to_string(static_cast<int64_t>(timeout)) + "s)";
}

}  // namespace

CheckOutcome DockerExec::run(const std::vector<std::string>& command, const std::shared_ptr<DockerContainer>& container,
                             double timeout) {
    if (command.empty()) return {-1, NOT_STARTED};
    // A frozen container can't take a new process: the check fails as Docker's exec
    // into it would, without leaving a runtime call stuck in the VM.
    if (container->current_state() == DockerContainerState::PAUSED)
        return {-1, "Container " + container->id() + " is paused, unpause the container before exec"};

    // A check is an exec that nobody sees: it is in no map, no container's exec list,
    // and sends no events.
    Json options = Json::object();
    options["Cmd"] = JsonData::string_array(command);
    options["AttachStdout"] = true;
    options["AttachStderr"] = true;
    auto exec = std::make_shared<DockerExec>(DockerId::make(), container, options);
    auto& agent = container->engine().agent();
    // A check never boots the VM: when the VM stopped under the container, its watcher
    // is about to end the checker, and a new boot would only hold the VM up.
    if (!agent->vm()->is_running()) return {-1, NOT_STARTED};
    std::string path;
    try {
        path = exec->process_file(false);
    } catch (const std::exception&) {
        return {-1, NOT_STARTED};
    }
    std::shared_ptr<AgentStream> stream;
    try {
        stream = agent->stream("EXEC", container->id(), path, 0, 0);
    } catch (const std::exception&) {
        ::unlink(path.c_str());
        return {-1, NOT_STARTED};
    }
    int boot = agent->vm()->boot();
    stream->close_stdin();
    auto result = std::make_shared<CheckResult>();
    detached_thread("Healthcheck output", [stream, result] {
        while (auto frame = stream->next()) {
            if (frame->kind == AgentFrameKind::STARTED) {
                result->started(frame->number);
            } else if (frame->kind == AgentFrameKind::STDOUT || frame->kind == AgentFrameKind::STDERR) {
                result->add(frame->data);
            } else if (frame->kind == AgentFrameKind::EXITED) {
                result->finish(frame->number);
                break;
            }
        }
        result->reader_ended();
    });

    int64_t end = monotonic_us() + HealthState::sleep_ms(timeout) * 1000;
    if (!result->wait_until(end)) {
        // The whole process tree goes, but only in the VM boot the check ran in.
        if (auto pid = result->pid())
            agent->shell_if_running(ExecSignals::command("KILL", *pid), boot);
        stream->close();
        ::unlink(path.c_str());
        return {-1, timed_out(timeout)};
    }
    stream->close();
    ::unlink(path.c_str());
    if (auto status = result->status()) return {*status, result->text()};
    return {-1, timed_out(timeout)};
}

}  // namespace Torka::Containers
