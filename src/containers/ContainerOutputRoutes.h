#pragma once
#include "base/JsonData.h"
#include "containers/ContainerLog.h"
#include "engine/EngineServices.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

class DetachKeys;
class DockerContainer;
class HttpConnection;
class HttpRequest;

// The container routes that deal with a running container's output and process:
// attach, logs, resize, top and stats. The route table in ContainerRoutes.cpp
// dispatches to them; the pure parts are exposed for tests.
namespace ContainerOutputRoutes {

inline constexpr const char* RAW_STREAM = "application/vnd.docker.raw-stream";
inline constexpr const char* MULTIPLEXED_STREAM = "application/vnd.docker.multiplexed-stream";

// POST /containers/{id}/attach: takes the connection over; always HIJACKED.
Outcome attach(const std::shared_ptr<DockerContainer>& container, const HttpRequest& request,
               const std::shared_ptr<HttpConnection>& connection);
// The "Attached stdin" loop: reads the client's input in pieces of up to 65536 bytes,
// passes it through the detach filter and hands what comes out to `write` (a false
// answer stops). The detach sequence ends the connection's stream and leaves the
// container's input open. The end of the client's input calls `close` when
// `stdin_once` is set, except for a container with a terminal (`tty`): its input stays
// open for the next client and the client's stream ends instead.
void pump_stdin(HttpConnection& connection, DetachKeys& keys, const std::function<bool(std::string_view)>& write,
                const std::function<void()>& close, bool stdin_once, bool tty);

// What one logs request asks for.
struct LogOptions {
    bool stdout_wanted = false;
    bool stderr_wanted = false;
    bool timestamps = false;
    bool tty = false;                // the container's: raw bytes instead of frames
    std::optional<int64_t> since;    // wall-clock microseconds; none: no limit
    std::optional<int64_t> until;
};
LogOptions log_options(const HttpRequest& request, bool tty);
// Splits the records at "\n" into one record per line (each ending in "\n" except a
// record's unterminated last part) and keeps the last `count` lines.
std::vector<ContainerLogRecord> last_lines(const std::vector<ContainerLogRecord>& records, int64_t count);
// The bytes that go out for one record: empty for an unwanted stream or a time out of
// range; with timestamps every line that has text (and the first) gets the record's
// time and a space; framed unless the container has a terminal.
std::string log_bytes(const LogOptions& options, const ContainerLogRecord& record);
// Sends the records as chunks of at most about 64 KiB; false when a chunk failed.
bool send_log(const LogOptions& options, HttpConnection& connection, const std::vector<ContainerLogRecord>& records);
// GET /containers/{id}/logs, chunked; follows until the container stops when asked.
void logs(DockerContainer& container, const HttpRequest& request, HttpConnection& connection);

// POST /containers/{id}/resize: resizes the main process's terminal when it has one and
// runs; 200 with an empty body in every case.
void resize(DockerContainer& container, const HttpRequest& request, HttpConnection& connection);

// GET /containers/{id}/top: the shell line that lists the processes of the container's
// cgroup as "uid|pid|ppid|command line" records, each ended by a NUL (a command line may
// hold new lines), and the answer made from its output, control characters shown as "?".
std::string top_command(const std::string& id);
Json top_answer(std::string_view output);
// With the query value "ps_args", `ps` of the VM runs with those arguments (split at
// spaces, each quoted) after a first line that lists the container's pids; the answer
// keeps ps's titles and the rows whose PID column holds one of them (a row whose PID
// is "-", a thread line, follows the row before it). Columns beyond the titles join the
// last one. Raises 500 when ps gives no PID column or a PID that isn't a number.
std::string top_ps_command(const std::string& id, std::string_view ps_args);
Json top_ps_answer(std::string_view output);
void top(DockerContainer& container, const HttpRequest& request, HttpConnection& connection);

// GET /containers/{id}/stats: the shell line that reads the container's cgroup counters
// and its network devices, and the sample made from its output.
struct StatsInput {
    std::string id;
    std::string name;
    int64_t now_us = 0;       // when the sample was taken (wall clock)
    int64_t vm_memory_mb = 0;  // the limit when the cgroup has none
    int64_t cpu_count = 0;
    std::string network_mode;
};
std::string stats_command(const std::string& id);
Json stats_sample(std::string_view output, const StatsInput& input);
// Runs the shell line for a running container (empty output otherwise, and on failure).
Json stats_sample(DockerContainer& container);
void stats(DockerContainer& container, const HttpRequest& request, HttpConnection& connection);

}  // namespace ContainerOutputRoutes

}  // namespace Torka::Containers
