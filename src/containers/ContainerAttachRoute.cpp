// POST /containers/{id}/attach. Kept apart from the other output routes because it
// drives the container's standard input, which belongs to the lifecycle.
#include "containers/Attachment.h"
#include "containers/ContainerOutputRoutes.h"
#include "containers/DetachKeys.h"
#include "containers/DockerContainer.h"
#include "base/Threads.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"

namespace Torka::Containers::ContainerOutputRoutes {

// Takes over the connection for a container's output and, when asked, its standard input, then
// leaves both to the attachment's writer thread and the stdin thread.
Outcome attach(const std::shared_ptr<DockerContainer>& container, const HttpRequest& request,
               const std::shared_ptr<HttpConnection>& connection) {
    // The exit count read before anything else is handed to attach, write_stdin and close_stdin,
    // tying all three to the run seen at this moment.
    int32_t attached_at = container->exit_count();
    bool tty = container->is_tty();
    // The connection's stream kind matches how Attachment shapes pieces: raw bytes with a
    // terminal, 8-byte multiplexed frames without one.
    connection->hijack(request.wants_upgrade(), tty ? RAW_STREAM : MULTIPLEXED_STREAM);
    auto attachment = std::make_shared<Attachment>(connection, request.flag("stdout"), request.flag("stderr"));

    // Without "stream", only the stored log is replayed (when "logs" is set); nothing live is
    // attached.
    if (!request.flag("stream")) {
        if (request.flag("logs"))
            container->log().stream(
                0,
                [&](std::vector<ContainerLogRecord>& records) {
                    // send_waiting blocks this request's thread while the queue is full instead of
                    // dropping the client; a false result stops the log read once the client is
                    // gone or dropped.
                    for (auto& record : records)
                        if (!attachment->send_waiting(record.data, record.stream, tty)) return false;
                    return true;
                },
                1048576);  // the log is read in batches of 1 MiB
        // The writer still writes what is queued and then ends the client's response stream.
        attachment->end();
        return Outcome::HIJACKED;
    }

    bool live = container->attach(attachment, request.flag("logs"), attached_at);
    Json config = container->config();
    // Stdin is pumped only when attach reports a live attachment, the request asks for stdin and
    // the container was made with OpenStdin.
    if (live && request.flag("stdin") && JsonData::bool_of(config, "OpenStdin")) {
        bool stdin_once = JsonData::bool_of(config, "StdinOnce");
        // The lambda captures the shared pointers by value, so the container and connection stay
        // alive for the thread after this handler returns.
        detached_thread("Attached stdin", [container, connection, attached_at, stdin_once, tty,
                                           keys_text = request.value("detachKeys")] {
            DetachKeys keys(keys_text);
            pump_stdin(
                *connection, keys, [&](std::string_view data) { return container->write_stdin(data, attached_at); },
                [&] { container->close_stdin(attached_at); }, stdin_once, tty);
        });
    }
    // Both paths answer HIJACKED: the response is now written through the attachment, not by the
    // caller.
    return Outcome::HIJACKED;
}

}  // namespace Torka::Containers::ContainerOutputRoutes
