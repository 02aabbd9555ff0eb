/*
 * Serves the HTTP routes for a container's output: stdin pumping for attach, logs, resize, top and
 * stats. Logs stream the container's log in batches through send_log and log_bytes, which filter
 * by stream and time and frame each record unless it is a terminal, then keep polling while the
 * container runs if asked to follow. Top and stats build a shell command that the VM agent runs,
 * then parse its text into Docker-shaped JSON. Each builder has its parser: top_command with
 * top_answer, top_ps_command with top_ps_answer, stats_command with stats_sample. Stats can also
 * stream one sample per second.
 */
#include "containers/ContainerOutputRoutes.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "base/Time.h"
#include "containers/Attachment.h"
#include "containers/DetachKeys.h"
#include "containers/DockerContainer.h"
#include "http/HttpConnection.h"
#include "http/HttpRequest.h"
#include "vm/ContainerAgent.h"
#include "vm/ContainerVM.h"

#include <climits>
#include <set>

namespace Torka::Containers::ContainerOutputRoutes {

namespace {

constexpr size_t LOG_BATCH = 1048576;
// send_log flushes only once its buffer passes this size, so every chunk but a batch's last holds
// at least 65536 bytes.
constexpr size_t CHUNK_GATHER = 65535;  // gathered log bytes go out once there are more than this
constexpr size_t STDIN_PIECE = 65536;  // one read of the client's input

// A terminal's output goes out as raw bytes; otherwise log_bytes frames each record with its
// stream number, and the content type tells the client which one to expect.
const char* stream_type(bool tty) { return tty ? RAW_STREAM : MULTIPLEXED_STREAM; }

// A client time limit: none when missing, "0" or unreadable.
std::optional<int64_t> time_limit(const std::optional<std::string>& value) {
    if (!value || *value == "0") return std::nullopt;
    return DockerTime::parse(*value);
}

// A count of lines from `tail`: a whole integer from 0 to 2147483647; none means all.
std::optional<int64_t> tail_count(const std::optional<std::string>& value) {
    if (!value || *value == "all") return std::nullopt;
    auto count = parse_whole_integer(*value);
    // "10" gives 10, while "-1", "1e3" or "abc" give none, so the whole log is sent just as for
    // "all".
    if (!count || *count < 0 || *count > INT32_MAX) return std::nullopt;
    return count;
}

// An integer line of the stats output; none when empty or unreadable.
std::optional<int64_t> integer_line(const std::vector<std::string>& lines, size_t index) {
    if (index >= lines.size()) return std::nullopt;
    // An index past the end gives none, so the caller falls back to its default for a counter the
    // command didn't print.
    return parse_whole_integer(lines[index]);
}

}  // namespace

// ---- Attach ----

void pump_stdin(HttpConnection& connection, DetachKeys& keys, const std::function<bool(std::string_view)>& write,
                const std::function<void()>& close, bool stdin_once, bool tty) {
    // Reads the client's input in pieces of up to 64 KiB and passes each through the detach
    // filter. It returns when the client closes, a write fails or the detach sequence is seen.
    while (true) {
        auto piece = connection.read(STDIN_PIECE);
        // The client closed its side. Without a terminal and without stdin_once, the container's
        // input stays open.
        if (!piece) {
            // A terminal stays open for the next client: a client that leaves a terminal
            // (the CLI closes its side when it detaches by itself) only ends its own stream.
            if (tty) connection.end_stream();
            else if (stdin_once) close();
            return;
        }
        // Only what the filter passes on reaches the container.
        auto result = keys.filter(*piece);
        // A failed write ends the pump without ending the client's stream.
        if (!result.data.empty() && !write(result.data)) return;
        if (result.detached) {
            // The client leaves; the container keeps its input for the next client.
            connection.end_stream();
            return;
        }
    }
}

// ---- Logs ----

LogOptions log_options(const HttpRequest& request, bool tty) {
    LogOptions options;
    options.stdout_wanted = request.flag("stdout");
    options.stderr_wanted = request.flag("stderr");
    options.timestamps = request.flag("timestamps");
    options.tty = tty;
    options.since = time_limit(request.value("since"));
    options.until = time_limit(request.value("until"));
    return options;
}

// Each record is cut at its newlines, and every line keeps its own newline; then only the last
// `count` lines remain. Example: records "a\nb" and "c\n" give "a\n", "b", "c\n", and a count of 2
// keeps "b" and "c\n". A record's end is always a line's end.
std::vector<ContainerLogRecord> last_lines(const std::vector<ContainerLogRecord>& records, int64_t count) {
    std::vector<ContainerLogRecord> lines;
    for (auto& record : records) {
        size_t from = 0;
        while (from < record.data.size()) {
            size_t newline = record.data.find('\n', from);
            // A last part without a newline stays as it was written: `docker logs --tail`
            // gives the same bytes as the whole log does for the lines it keeps.
            std::string line = newline == std::string::npos ? record.data.substr(from)
                                                            : record.data.substr(from, newline + 1 - from);
            lines.push_back({record.stream, record.time, std::move(line)});
            if (newline == std::string::npos) break;
            from = newline + 1;
        }
    }
    // A negative count keeps nothing, and it also stops `lines.end() - count` from reaching past
    // the end.
    if (count < 0) count = 0;
    if (static_cast<int64_t>(lines.size()) > count) lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

std::string log_bytes(const LogOptions& options, const ContainerLogRecord& record) {
    // Stream 1 follows the stdout flag and stream 2 the stderr flag; a record with any other
    // stream number is dropped.
    bool wanted = record.stream == 1 ? options.stdout_wanted : record.stream == 2 && options.stderr_wanted;
    if (!wanted) return {};
    if (options.since && record.time < *options.since) return {};
    if (options.until && record.time > *options.until) return {};
    std::string data;
    // Each line gets the stamp. An empty piece after a final newline gets none, so "a\nb\n"
    // becomes "T a\nT b\n". The first piece is always stamped, even when it is empty.
    if (options.timestamps) {
        std::string stamp = DockerTime::nanos(record.time) + " ";
        auto lines = split(record.data, '\n');
        for (size_t i = 0; i < lines.size(); i++) {
            if (i > 0) data += '\n';
            if (i == 0 || !lines[i].empty()) data += stamp;
            data += lines[i];
        }
    } else {
        data = record.data;
    }
    // Without a terminal each record is framed with its stream, so the client can tell stdout from
    // stderr.
    return options.tty ? data : Attachment::frame(data, record.stream);
}

// Returns false as soon as a chunk can't be written, which is what makes log.stream stop.
bool send_log(const LogOptions& options, HttpConnection& connection, const std::vector<ContainerLogRecord>& records) {
    std::string gathered;
    for (auto& record : records) {
        gathered += log_bytes(options, record);
        if (gathered.size() > CHUNK_GATHER) {
            if (!connection.chunk(gathered)) return false;
            gathered.clear();
        }
    }
    return connection.chunk(gathered);
}

void logs(DockerContainer& container, const HttpRequest& request, HttpConnection& connection) {
    // The log can be read only while the container keeps one.
    if (!container.keeps_log()) throw DockerError(501, "configured logging driver does not support reading");
    LogOptions options = log_options(request, container.is_tty());
    // The status is sent before any record, so any later failure just returns without ending the
    // chunks.
    connection.start_chunked(200, stream_type(options.tty));
    ContainerLog& log = container.log();
    auto send_from = [&](int64_t offset) {
        return log.stream(
            offset, [&](std::vector<ContainerLogRecord>& records) { return send_log(options, connection, records); },
            LOG_BATCH);
    };

    int64_t offset = 0;
    if (auto count = tail_count(request.value("tail"))) {
        // Each record holds at most one line (appends cut after every newline), so the last
        // `count` lines are the last `count` records: found from the end, then streamed in
        // batches like the whole log, whatever the count.
        auto [start, end] = log.tail_range(*count);
        // The stream stops at `end`; offset then becomes `end`, so a follow goes on from the
        // tail's end and not from the log's start.
        auto sent = log.stream(
            start, [&](std::vector<ContainerLogRecord>& records) { return send_log(options, connection, records); },
            LOG_BATCH, end);
        if (!sent) return;
        offset = end;
    } else {
        auto end = send_from(0);
        if (!end) return;
        offset = *end;
    }

    // Each round waits up to one second for more. It leaves when the peer is gone, so a silent
    // container doesn't hold a closed connection.
    if (request.flag("follow")) {
        while (container.is_running()) {
            log.wait_for_more(offset, 1.0);
            if (connection.is_peer_gone()) return;
            auto end = send_from(offset);
            if (!end) return;
            offset = *end;
        }
        // What the last moments of the run wrote.
        if (!send_from(offset)) return;
    }
    // Reached only when every send succeeded.
    connection.end_chunks();
}

// ---- Resize ----

void resize(DockerContainer& container, const HttpRequest& request, HttpConnection& connection) {
    // A resize of a stopped or non-terminal container is ignored but still answered with 200; a
    // missing h or w is sent as 0.
    if (container.is_tty() && container.is_running()) {
        auto value = [&](const char* name) {
            int32_t number = request.int_value(name);
            return number == HttpRequest::MISSING_INT ? 0 : number;
        };
        // Without an agent nothing is resized.
        if (auto& agent = container.engine().agent()) agent->resize(container.pid(), value("h"), value("w"));
    }
    connection.respond(200, "");
}

// ---- Top ----

std::string top_command(const std::string& id) {
    // A command line may hold new lines: each process's record ends with a NUL, which
    // no command line holds once its arguments are joined with spaces.
    return "for p in $(cat /sys/fs/cgroup/torka/" + ContainerAgent::quote(id) +
           "/cgroup.procs 2>/dev/null); do "
           "u=$(awk '/^Uid:/ {print $2}' /proc/$p/status); pp=$(awk '/^PPid:/ {print $2}' /proc/$p/status); "
           "printf '%s|%s|%s|' \"$u\" \"$p\" \"$pp\"; tr '\\0' ' ' < /proc/$p/cmdline; "
           "printf '\\0'; done 2>/dev/null";
}

// Parses top_command's records, which end in NUL and read "uid|pid|ppid|cmd". Example: "0|12|1|sh
// -c x" gives ["root","12","1","0","","?","00:00:00","sh -c x"]. The C, STIME, TTY and TIME
// columns are fixed values.
Json top_answer(std::string_view output) {
    Json processes = Json::array();
    // A control character in a command line shows as "?", as ps shows it: the rows a
    // client prints stay one line each.
    auto printable = [](std::string text) {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return text;
    };
    for (auto& line : split(output, '\0')) {
        if (line.empty()) continue;
        std::vector<std::string> parts;
        size_t from = 0;
        // Only the first three bars split; a record with fewer than three is skipped.
        while (parts.size() < 3) {
            size_t bar = line.find('|', from);
            if (bar == std::string::npos) break;
            parts.push_back(line.substr(from, bar - from));
            from = bar + 1;
        }
        if (parts.size() < 3) continue;
        parts.push_back(line.substr(from));  // the command line keeps any "|" of its own
        processes.push_back(Json::array({parts[0] == "0" ? "root" : parts[0], parts[1], parts[2], "0", "", "?",
                                         "00:00:00", printable(strip(parts[3]))}));
    }
    return Json{{"Titles", {"UID", "PID", "PPID", "C", "STIME", "TTY", "TIME", "CMD"}}, {"Processes", processes}};
}

// The first output line is the container's cgroup pids on one line, and ps output follows. Each
// word of ps_args is quoted on its own, and runs of spaces are skipped.
std::string top_ps_command(const std::string& id, std::string_view ps_args) {
    std::string command = "echo $(cat /sys/fs/cgroup/torka/" + ContainerAgent::quote(id) + "/cgroup.procs 2>/dev/null); ps";
    for (auto& word : split(ps_args, ' '))
        if (!word.empty()) command += " " + ContainerAgent::quote(word);
    return command;
}

Json top_ps_answer(std::string_view output) {
    auto lines = split(output, '\n');
    std::set<std::string> pids;
    if (!lines.empty())
        for (auto& pid : split_words(lines[0])) pids.insert(pid);
    Json titles = Json::array();
    if (lines.size() > 1)
        for (auto& title : split_words(lines[1])) titles.push_back(title);
    size_t pid_column = titles.size();
    for (size_t i = 0; i < titles.size(); i++)
        if (titles[i] == "PID") {
            pid_column = i;
            break;
        }
    // The PID column is needed to match rows against the cgroup's pids.
    if (pid_column == titles.size()) throw DockerError(500, "Couldn't find PID field in ps output");
    Json processes = Json::array();
    bool last_kept = false;
    for (size_t i = 2; i < lines.size(); i++) {
        auto fields = split_words(lines[i]);
        if (fields.empty()) continue;
        if (fields.size() < titles.size()) continue;
        const std::string& pid = fields[pid_column];
        if (pid != "-") {
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                throw DockerError(500, "Unexpected pid '" + pid + "'");
            last_kept = pids.count(pid) > 0;
        }
        if (!last_kept) continue;
        Json row = Json::array();
        // The last title takes every remaining field joined by single spaces. Example: titles UID
        // PID CMD and the row "root 5 sleep 10" give ["root","5","sleep 10"].
        for (size_t f = 0; f + 1 < titles.size(); f++) row.push_back(fields[f]);
        std::string rest;
        for (size_t f = titles.size() - 1; f < fields.size(); f++) rest += (rest.empty() ? "" : " ") + fields[f];
        row.push_back(rest);
        processes.push_back(std::move(row));
    }
    return Json{{"Titles", std::move(titles)}, {"Processes", std::move(processes)}};
}

void top(DockerContainer& container, const HttpRequest& request, HttpConnection& connection) {
    if (!container.is_running()) throw DockerError(409, "Container " + container.id() + " is not running");
    auto& agent = container.engine().agent();
    if (!agent) throw DockerError(500, "The container's processes couldn't be read: the container VM isn't set up");
    std::string ps_args = request.value("ps_args").value_or("");
    // ps_args of only spaces counts as none and uses the cgroup and /proc reading.
    if (strip(ps_args).empty()) {
        std::string output = agent->run(top_command(container.id()), "The container's processes couldn't be read");
        connection.respond_json(200, top_answer(output));
        return;
    }
    std::string output =
        agent->run(top_ps_command(container.id(), ps_args), "The container's processes couldn't be read");
    connection.respond_json(200, top_ps_answer(output));
}

// ---- Stats ----

std::string stats_command(const std::string& id) {
    // The output holds memory.current, memory.max, pids.current, the cgroup's usage_usec and the
    // sum of the first seven cpu fields of /proc/stat, one per line. Then come a NETDEV line and
    // the network counters of the container's process, whose pid is read from crun's state.
    std::string group = "/sys/fs/cgroup/torka/" + ContainerAgent::quote(id);
    return "cat " + group + "/memory.current " + group + "/memory.max " + group + "/pids.current 2>/dev/null; " +
           "awk '/usage_usec/ {print $2}' " + group +
           "/cpu.stat 2>/dev/null; awk '/^cpu / {print $2+$3+$4+$5+$6+$7+$8}' /proc/stat; " +
           "echo NETDEV; p=$(crun state " + ContainerAgent::quote(id) +
           " 2>/dev/null | sed -n 's/.*\"pid\": *\\([0-9]*\\).*/\\1/p'); " +
           "[ -n \"$p\" ] && cat /proc/$p/net/dev 2>/dev/null";
}

Json stats_sample(std::string_view output, const StatsInput& input) {
    std::string_view counters = output, devices;
    // Without the marker everything counts as counters and no networks are reported.
    size_t marker = output.find("NETDEV");
    if (marker != std::string_view::npos) {
        counters = output.substr(0, marker);
        devices = output.substr(marker + 6);
    }
    std::vector<std::string> values;
    // Blank lines are dropped before the values are indexed.
    for (auto& line : split(counters, '\n'))
        if (!strip(line).empty()) values.push_back(strip(line));
    int64_t memory = integer_line(values, 0).value_or(0);
    // memory.max reads "max" when there is no limit; that isn't an integer, so the VM's memory is
    // used instead: 2048 MB gives 2147483648.
    int64_t limit = integer_line(values, 1).value_or(input.vm_memory_mb * 1048576);
    int64_t pids = integer_line(values, 2).value_or(0);
    int64_t cpu_us = integer_line(values, 3).value_or(0);
    int64_t system_ticks = integer_line(values, 4).value_or(0);

    Json networks = Json::object();
    // Each interface line has eight receive fields and then eight transmit fields, which is where
    // the indexes 0 to 3 and 8 to 11 come from. Lines without a colon, loopback, and lines with
    // fewer than 12 numbers are skipped.
    for (auto& line : split(devices, '\n')) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) continue;
        std::string name = strip(line.substr(0, colon));
        std::vector<int64_t> numbers;
        for (auto& field : split(line.substr(colon + 1), ' '))
            if (auto number = parse_whole_integer(field)) numbers.push_back(*number);
        if (name == "lo" || numbers.size() < 12) continue;
        networks[name] = Json{{"rx_bytes", numbers[0]},  {"rx_packets", numbers[1]}, {"rx_errors", numbers[2]},
                              {"rx_dropped", numbers[3]}, {"tx_bytes", numbers[8]},  {"tx_packets", numbers[9]},
                              {"tx_errors", numbers[10]}, {"tx_dropped", numbers[11]}};
    }

    Json sample = Json::object();
    sample["read"] = api_time(input.now_us);
    sample["preread"] = ZERO_TIME;
    sample["name"] = "/" + input.name;
    sample["id"] = input.id;
    sample["pids_stats"] = Json{{"current", pids}};
    sample["num_procs"] = 0;
    sample["cpu_stats"] =
        Json{{"cpu_usage", {{"total_usage", cpu_us * 1000}, {"usage_in_kernelmode", 0}, {"usage_in_usermode", cpu_us * 1000}}},
             {"system_cpu_usage", system_ticks * 10000000},
             {"online_cpus", input.cpu_count},
             {"throttling_data", {{"periods", 0}, {"throttled_periods", 0}, {"throttled_time", 0}}}};
    sample["precpu_stats"] =
        Json{{"cpu_usage", {{"total_usage", 0}}}, {"system_cpu_usage", 0}, {"online_cpus", input.cpu_count}};
    sample["memory_stats"] = Json{{"usage", memory}, {"limit", limit}, {"stats", Json::object()}};
    sample["blkio_stats"] = Json::object();
    const std::string& mode = input.network_mode;
    // Networks are reported only for a container with a namespace of its own.
    if (!networks.empty() && mode != "host" && mode != "none" && !mode.starts_with("container:"))
        sample["networks"] = networks;
    return sample;
}

// Stopped containers, a missing agent and a failed shell all leave the output empty, so the sample
// shows zeros with the VM's memory as the limit.
Json stats_sample(DockerContainer& container) {
    StatsInput input;
    input.id = container.id();
    input.name = container.name();
    input.network_mode = container.network_mode();
    if (auto& vm = container.engine().vm()) {
        input.vm_memory_mb = vm->memory_mb();
        input.cpu_count = vm->cpu_count();
    }
    std::string output;
    auto& agent = container.engine().agent();
    if (agent && container.is_running()) {
        try {
            output = agent->shell(stats_command(container.id())).output;
        } catch (const std::exception&) {
            output.clear();
        }
    }
    input.now_us = real_time_us();
    return stats_sample(output, input);
}

void stats(DockerContainer& container, const HttpRequest& request, HttpConnection& connection) {
    auto stream = request.value("stream");
    // A missing stream, or "1" or "true" in any case, streams the samples; any other value gives
    // one sample.
    if (stream && lowercase(*stream) != "1" && lowercase(*stream) != "true") {
        connection.respond_json(200, stats_sample(container));
        return;
    }
    connection.start_chunked(200, "application/json");
    if (!connection.chunk_json(stats_sample(container))) return;
    // Sends one sample per second while the container runs, and stops at the first failed write.
    while (container.is_running()) {
        sleep_us(1000000);
        if (!connection.chunk_json(stats_sample(container))) return;
    }
    connection.end_chunks();
}

}  // namespace Torka::Containers::ContainerOutputRoutes
