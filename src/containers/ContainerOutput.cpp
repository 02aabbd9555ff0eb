// A running container's output: each frame goes to the container's log and to every
// attached client, and clients attach with an optional replay of the log.
//
// Ordering: `output_gate` is held around a log append and its fan-out, and around the
// last stretch of an attach's replay together with the registration. While it is held
// nothing is appended, so the replay's end is the log's end and the first live piece
// the client gets is the first record after it: no record is lost or sent twice.
//
// Nothing here waits for a client: the fan-out only queues each piece on the attachments
// (each has a writer of its own and drops its client when it falls too far behind), so
// neither the log nor the watcher, which also reads the container's exit, is held up by a
// client that stopped reading. Only the bulk of a replay, which runs on the attaching
// client's own thread outside the gate, waits for room in its queue.
#include "containers/Attachment.h"
#include "containers/ContainerLog.h"
#include "containers/DockerContainer.h"
#include "vm/ContainerAgent.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

constexpr size_t REPLAY_BATCH = 1048576;

// Sends the log's records from `offset` to the end; none when a send failed. `wait`: the
// sends wait for room in the client's queue (only outside output_gate).
std::optional<int64_t> replay(ContainerLog& log, Attachment& attachment, int64_t offset, bool tty, bool wait) {
    return log.stream(
        offset,
        [&](std::vector<ContainerLogRecord>& records) {
            for (auto& record : records) {
                bool sent = wait ? attachment.send_waiting(record.data, record.stream, tty)
                                 : attachment.send(record.data, record.stream, tty);
                if (!sent) return false;
            }
            return true;
        },
        REPLAY_BATCH);
}

}  // namespace

void DockerContainer::handle_frame(const AgentFrame& frame, int32_t& status, bool& has_status) {
    switch (frame.kind) {
        case AgentFrameKind::STDOUT: output(frame.data, 1); break;
        case AgentFrameKind::STDERR: output(frame.data, 2); break;
        case AgentFrameKind::EXITED:
            status = frame.number;
            has_status = true;
            break;
        case AgentFrameKind::STARTED: break;
    }
}

void DockerContainer::output(std::string_view data, uint8_t stream) {
    if (data.empty()) return;
    std::lock_guard out(output_gate);
    if (keeps_log_) log_->append(data, stream);
    std::vector<std::shared_ptr<Attachment>> listeners;
    {
        std::lock_guard held(condition);
        listeners = attachments;
    }
    std::vector<std::shared_ptr<Attachment>> failed;
    for (auto& attachment : listeners)
        if (!attachment->send(data, stream, tty_)) failed.push_back(attachment);
    if (failed.empty()) return;
    {
        std::lock_guard held(condition);
        std::erase_if(attachments, [&](const std::shared_ptr<Attachment>& attachment) {
            return std::find(failed.begin(), failed.end(), attachment) != failed.end();
        });
    }
    // The client left (or detached): its stream ends, which also wakes its input reader.
    for (auto& attachment : failed) attachment->end();
}

bool DockerContainer::attach(const std::shared_ptr<Attachment>& attachment, bool logs, int32_t attached_at) {
    bool sent = true;
    int64_t offset = 0;
    if (logs) {
        // The bulk of the replay runs without the gate, so the container's output isn't
        // held up by a long log; a pass that covered a lot is followed by another for
        // what came meanwhile, and the rest is caught up under the gate below.
        for (int pass = 0; pass < 3 && sent; pass++) {
            auto end = replay(*log_, *attachment, offset, tty_, true);
            if (!end) {
                sent = false;
                break;
            }
            bool long_pass = *end - offset >= static_cast<int64_t>(REPLAY_BATCH);
            offset = *end;
            if (!long_pass) break;
        }
    }

    bool added = false;
    std::vector<std::shared_ptr<Attachment>> gone;
    {
        std::lock_guard out(output_gate);
        if (logs && sent) sent = replay(*log_, *attachment, offset, tty_, false).has_value();
        std::lock_guard held(condition);
        auto left = std::stable_partition(attachments.begin(), attachments.end(),
                                          [](const std::shared_ptr<Attachment>& a) { return !a->is_client_gone(); });
        gone.assign(left, attachments.end());
        attachments.erase(left, attachments.end());
        if (sent && exits == attached_at && state != DockerContainerState::REMOVING && !removed) {
            attachments.push_back(attachment);
            added = true;
        }
    }
    for (auto& attachment_gone : gone) attachment_gone->end();
    if (!added) attachment->end();
    return added;
}

std::vector<std::shared_ptr<Attachment>> DockerContainer::take_attachments() {
    std::vector<std::shared_ptr<Attachment>> taken;
    taken.swap(attachments);
    return taken;
}

}  // namespace Torka::Containers
