// The logs, top and stats routes: their pure parts as tables, and the logs route over a
// socket pair with a container made from a record.
#include "../http/HttpTestPeer.h"
#include "RecordTestEngine.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Time.h"
#include "containers/Attachment.h"
#include "containers/ContainerOutputRoutes.h"
#include "containers/DetachKeys.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;
using namespace Torka::Containers::ContainerOutputRoutes;
using Torka::Containers::Testing::HttpTestPeer;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

// Microseconds, so the "since"/"until" rows below shift by single microseconds.
constexpr int64_t T0 = 1700000000123456;  // a wall-clock time in microseconds

ContainerLogRecord record(uint8_t stream, std::string data, int64_t time = T0) {
    return {stream, time, std::move(data)};
}

// The body of a chunked answer; the head must say 200 and `content_type`.
std::string chunked_body(const std::string& wire, const std::string& content_type, bool& ended) {
    // The head and body are split at the first blank line; the checks on the head run before the
    // chunks are decoded.
    size_t head_end = wire.find("\r\n\r\n");
    EXPECT_NE(head_end, std::string::npos);
    std::string head = wire.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    EXPECT_NE(head.find("Content-Type: " + content_type + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    std::string body;
    size_t at = head_end + 4;
    ended = false;
    while (at < wire.size()) {
        size_t line_end = wire.find("\r\n", at);
        if (line_end == std::string::npos) break;
        // Each chunk starts with a hex size line. Size 0 is the last chunk and sets `ended`, while
        // a cut-off wire leaves it false.
        size_t size = std::stoul(wire.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
            ended = true;
            break;
        }
        body += wire.substr(line_end + 2, size);
        // Skips the chunk data and its trailing CRLF to reach the next size line.
        at = line_end + 2 + size + 2;
    }
    return body;
}

// The expected wire body: each record framed with its stream number, in record order.
std::string frames(const std::vector<ContainerLogRecord>& records) {
    std::string out;
    for (auto& r : records) out += Attachment::frame(r.data, r.stream);
    return out;
}

TEST(LastLines, SplitsRecordsIntoLinesAndKeepsTheLast) {
    std::vector<ContainerLogRecord> records = {record(1, "a\nb\n", 1), record(2, "c", 2), record(1, "d\n\ne", 3)};
    struct Row {
        int64_t count;
        std::vector<std::string> lines;
    };
    // Records are cut after each "\n", and `count` keeps the last lines across record bounds. With
    // count 2, "d\n\ne" yields "\n" and "e". An unterminated "c" stays a line of its own rather
    // than joining "d".
    std::vector<Row> rows = {
        {0, {}},
        {1, {"e"}},
        {2, {"\n", "e"}},
        {100, {"a\n", "b\n", "c", "d\n", "\n", "e"}},
    };
    for (auto& row : rows) {
        auto lines = last_lines(records, row.count);
        std::vector<std::string> texts;
        for (auto& line : lines) texts.push_back(line.data);
        EXPECT_EQ(texts, row.lines) << row.count;
    }
    // A line keeps its record's stream and time: index 2 is "c" from record 2, and index 4 is the
    // blank line from record 3.
    auto all = last_lines(records, 100);
    EXPECT_EQ(all[2].stream, 2);  // a line keeps its record's stream and time
    EXPECT_EQ(all[2].time, 2);
    EXPECT_EQ(all[4].time, 3);
}

TEST(LogBytes, SelectionTimesAndTimestamps) {
    // The timestamp is the record time in nanosecond text plus one space, put before each line.
    std::string stamp = DockerTime::nanos(T0) + " ";
    LogOptions both;
    both.stdout_wanted = both.stderr_wanted = true;
    LogOptions out_only = both;
    out_only.stderr_wanted = false;
    LogOptions stamped = both;
    stamped.timestamps = true;
    // The tty option skips framing, so the stamped rows compare plain bytes.
    stamped.tty = true;  // raw, so the rows show the bytes themselves
    LogOptions window = both;
    window.since = T0;
    // Both bounds are inclusive: T0 and T0+10 pass, while T0-1 and T0+11 are dropped.
    window.until = T0 + 10;
    window.tty = true;

    struct Row {
        const char* name;
        LogOptions options;
        ContainerLogRecord record;
        std::string bytes;
    };
    // The 8-byte header is the stream number, three zero bytes and the big-endian length, here 3
    // for "err". Stamps go only where a line starts, so a blank line after "a\n" is not stamped,
    // but a lone "\n" record is.
    std::vector<Row> rows = {
        {"framed stdout", both, record(1, "hi\n"), Attachment::frame("hi\n", 1)},
        {"framed stderr", both, record(2, "err"), std::string("\x02\0\0\0\0\0\0\x03" "err", 11)},
        {"stderr not wanted", out_only, record(2, "err"), ""},
        {"stamp per line", stamped, record(1, "a\nb\n"), stamp + "a\n" + stamp + "b\n"},
        {"unterminated", stamped, record(1, "a\nb"), stamp + "a\n" + stamp + "b"},
        {"empty first line", stamped, record(1, "\n"), stamp + "\n"},
        {"empty middle line", stamped, record(1, "a\n\nb"), stamp + "a\n\n" + stamp + "b"},
        {"at since", window, record(1, "x", T0), "x"},
        {"before since", window, record(1, "x", T0 - 1), ""},
        {"at until", window, record(1, "x", T0 + 10), "x"},
        {"after until", window, record(1, "x", T0 + 11), ""},
    };
    for (auto& row : rows) EXPECT_EQ(log_bytes(row.options, row.record), row.bytes) << row.name;
}

TEST(LogOptionsTest, TimeLimits) {
    HttpRequest request("GET", "/containers/x/logs?stdout=1&since=0&until=1700000000.5&timestamps=true");
    // The second argument becomes the tty option.
    auto options = log_options(request, true);
    EXPECT_TRUE(options.stdout_wanted);
    EXPECT_FALSE(options.stderr_wanted);
    EXPECT_TRUE(options.timestamps);
    EXPECT_TRUE(options.tty);
    EXPECT_FALSE(options.since);  // "0" means no limit
    ASSERT_TRUE(options.until);
    // Fractional seconds convert to microseconds: 1700000000.5 gives 1700000000500000.
    EXPECT_EQ(*options.until, 1700000000500000);
    // Text that is not a number leaves since unset instead of failing.
    EXPECT_FALSE(log_options(HttpRequest("GET", "/x?since=yesterday"), false).since);
}

class LogsRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        // A stored record stands in for a running container, so no VM is needed; its stopped state
        // lets a follow request end.
        std::string image_id = engine->add_image("busybox:latest", Json::object());
        Json record = {{"Id", std::string(64, 'b')}, {"Name", "logs"},  {"Image", "busybox"},
                       {"ImageID", image_id},       {"State", "exited"}, {"Config", {{"Tty", false}}}};
        c = DockerContainer::from_record(record, *engine->containers);
        ASSERT_TRUE(c);
        for (int i = 1; i <= 5; i++) c->output("line " + std::to_string(i) + "\n", static_cast<uint8_t>(i == 3 ? 2 : 1));
    }
    // Runs the route for the query and returns the body; `ended` says whether the chunks ended.
    std::string logs_body(const std::string& query, bool& ended) {
        HttpTestPeer peer;
        HttpRequest request("GET", "/containers/logs/logs?" + query);
        logs(*c, request, *peer.connection);
        // The route answers with the multiplexed content type even though the container has no
        // tty.
        return chunked_body(peer.answer(), MULTIPLEXED_STREAM, ended);
    }
    std::vector<ContainerLogRecord> lines(std::initializer_list<int> numbers) {
        std::vector<ContainerLogRecord> out;
        // Mirrors SetUp's streams and text, so frames() of the result matches what the route
        // should send.
        for (int i : numbers) out.push_back(record(i == 3 ? 2 : 1, "line " + std::to_string(i) + "\n"));
        return out;
    }
    std::unique_ptr<RecordTestEngine> engine;
    std::shared_ptr<DockerContainer> c;
};

TEST_F(LogsRouteTest, TailAndStreams) {
    struct Row {
        std::string query;
        std::vector<ContainerLogRecord> expected;
    };
    std::vector<Row> rows = {
        {"stdout=1&stderr=1", lines({1, 2, 3, 4, 5})},
        {"stdout=1", lines({1, 2, 4, 5})},
        {"stderr=1", lines({3})},
        {"stdout=1&stderr=1&tail=2", lines({4, 5})},
        {"stdout=1&tail=3", lines({4, 5})},  // the last three lines, then the selection
        {"stdout=1&stderr=1&tail=0", {}},
        {"stdout=1&stderr=1&tail=all", lines({1, 2, 3, 4, 5})},
        {"stdout=1&stderr=1&tail=x", lines({1, 2, 3, 4, 5})},
        {"stdout=1&stderr=1&tail=%202", lines({1, 2, 3, 4, 5})},  // spaces make it no number
        {"stdout=1&stderr=1&tail=0x2", lines({4, 5})},
        {"stdout=1&stderr=1&since=4000000000", {}},
        // A stopped container: follow sends what there is and ends.
        {"stdout=1&stderr=1&follow=1&tail=1", lines({5})},
    };
    for (auto& row : rows) {
        bool ended = false;
        EXPECT_EQ(logs_body(row.query, ended), frames(row.expected)) << row.query;
        EXPECT_TRUE(ended) << row.query;
    }
}

TEST_F(LogsRouteTest, TimestampsGiveEachLineItsTime) {
    bool ended = false;
    std::string body = logs_body("stdout=1&timestamps=1&tail=1", ended);
    // Reads the stored time of the last line, because the record times come from SetUp's clock.
    auto [records, end] = c->log().tail(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(body, Attachment::frame(DockerTime::nanos(records[0].time) + " line 5\n", 1));
}

TEST(PumpStdin, DetachAndEndOfInput) {
    struct Row {
        std::string input;
        bool stdin_once, tty;
        std::string written;
        bool closed;       // the container's input was closed
        bool stream_ended;  // the client's stream was ended
    };
    // With a default DetachKeys, "\x10\x11" stops the pump: the bytes before it are written, those
    // after it are dropped, and the stream ends without closing the input. A lone "\x10" followed
    // by other data is passed through. End of input closes the container's input only with
    // stdin_once and no tty.
    std::vector<Row> rows = {
        {"abc\x10\x11" "def", true, false, "abc", false, true},
        {"abc\x10\x11" "def", true, true, "abc", false, true},
        {"hello", true, false, "hello", true, false},
        {"hello", false, false, "hello", false, false},
        // A terminal keeps its input for the next client; the leaving client's stream ends.
        {"hello", true, true, "hello", false, true},
        {"a\x10" "b", true, false, "a\x10" "b", true, false},
    };
    for (auto& row : rows) {
        HttpTestPeer peer;
        peer.send(row.input, true);
        DetachKeys keys;
        std::string written;
        bool closed = false;
        pump_stdin(
            *peer.connection, keys,
            [&](std::string_view data) {
                written += data;
                return true;
            },
            [&] { closed = true; }, row.stdin_once, row.tty);
        EXPECT_EQ(written, row.written) << row.input;
        EXPECT_EQ(closed, row.closed) << row.input;
        // An ended stream shows as the end of the client's input; otherwise the client
        // still gets what the connection writes.
        EXPECT_EQ(peer.connection->write("more"), !row.stream_ended) << row.input;
    }
}

TEST(PumpStdin, FailedWriteStops) {
    HttpTestPeer peer;
    peer.send("data", true);
    DetachKeys keys;
    bool closed = false;
    // A writer that reports failure stops the pump before the end of input, so the container's
    // input is never closed.
    pump_stdin(*peer.connection, keys, [](std::string_view) { return false; }, [&] { closed = true; }, true, false);
    EXPECT_FALSE(closed);
}

TEST(Top, CommandQuotesTheId) {
    // The id is single-quoted inside the cgroup path, so the shell takes it as one literal word.
    std::string command = top_command(std::string(64, 'c'));
    EXPECT_NE(command.find("/sys/fs/cgroup/torka/'" + std::string(64, 'c') + "'/cgroup.procs"), std::string::npos);
    EXPECT_NE(command.find("tr '\\0' ' ' < /proc/$p/cmdline"), std::string::npos);
    EXPECT_NE(command.find("printf '\\0'"), std::string::npos);  // each record ends with a NUL
}

TEST(Top, AnswerFromOutput) {
    // NUL-terminated records: a command line with new lines in it is one row, and its
    // control characters show as "?".
    std::string records[] = {
        "0|1|0|sleep 100 ", "", "1000|7|1|sh -c echo a|b ", "bad|line", "33|9|7|",
        "0|12|1|sh -c sleep 1d\n0|666|1|forged \t\x7f ",
    };
    std::string output;
    for (auto& record : records) output += record + std::string(1, '\0');
    Json answer = top_answer(output);
    EXPECT_EQ(answer["Titles"], Json({"UID", "PID", "PPID", "C", "STIME", "TTY", "TIME", "CMD"}));
    EXPECT_EQ(answer["Processes"],
              Json({{"root", "1", "0", "0", "", "?", "00:00:00", "sleep 100"},
                    {"1000", "7", "1", "0", "", "?", "00:00:00", "sh -c echo a|b"},
                    {"33", "9", "7", "0", "", "?", "00:00:00", ""},
                    {"root", "12", "1", "0", "", "?", "00:00:00", "sh -c sleep 1d?0|666|1|forged ??"}}));
    EXPECT_EQ(top_answer("")["Processes"], Json::array());
    // Lines without NULs are one record, never several rows.
    EXPECT_EQ(top_answer("0|1|0|a\n0|2|0|b\n")["Processes"].size(), 1u);
}

TEST(Top, PsArgumentsAreQuotedWordByWord) {
    std::string command = top_ps_command("abc", "-o pid,comm  ;reboot");
    EXPECT_NE(command.find("/sys/fs/cgroup/torka/'abc'/cgroup.procs"), std::string::npos);
    // Arguments are split on whitespace and each one single-quoted, so ";reboot" reaches ps as a
    // word.
    EXPECT_EQ(command.substr(command.find("; ps")), "; ps '-o' 'pid,comm' ';reboot'");
}

TEST(Top, PsAnswerKeepsTheContainersRows) {
    // The first line lists the container's pids. Only rows with those pids are kept, plus the "-"
    // thread row after pid 74. The VM's pid 1 and ps itself (81) are dropped. The command column
    // rejoins the remaining words with single spaces.
    std::string output =
        "74 80\n"
        "USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
        "root         1  0.0  0.1   2300  1200 ?        Ss   21:40   0:00 /sbin/vagent\n"
        "root        74  0.0  0.0   1300   700 ?        Ss   21:41   0:00 sleep 60\n"
        "root         -  0.0  0.0      -     - -        S    21:41   0:00 -\n"
        "1000        80  1.5  0.2   4000  2100 pts/0    R+   21:42   0:01 sh -c echo  a\n"
        "root        81  0.0  0.0   1300   700 ?        S    21:42   0:00 ps waux\n";
    Json answer = top_ps_answer(output);
    EXPECT_EQ(answer["Titles"],
              Json({"USER", "PID", "%CPU", "%MEM", "VSZ", "RSS", "TTY", "STAT", "START", "TIME", "COMMAND"}));
    ASSERT_EQ(answer["Processes"].size(), 3u);
    EXPECT_EQ(answer["Processes"][0][10], "sleep 60");
    EXPECT_EQ(answer["Processes"][1][1], "-");  // the thread line of pid 74
    EXPECT_EQ(answer["Processes"][2][0], "1000");
    EXPECT_EQ(answer["Processes"][2][10], "sh -c echo a");
}

TEST(Top, PsAnswerErrors) {
    auto status_of = [](std::string_view output) {
        try {
            top_ps_answer(output);
        } catch (const DockerError& error) {
            return error.status();
        }
        return 0;
    };
    // Each case is a DockerError with status 500: no PID column, a PID that is not a number, or
    // empty output.
    EXPECT_EQ(status_of("1\nUSER COMMAND\nroot sleep\n"), 500);  // no PID column
    EXPECT_EQ(status_of("1\nPID CMD\nx1 sleep\n"), 500);        // a pid that isn't one
    EXPECT_EQ(status_of(""), 500);
    // A blank pid line matches no row, so the answer is an empty list, not an error.
    EXPECT_EQ(top_ps_answer("\nPID CMD\n1 init\n")["Processes"], Json::array());
}

// From the expected sample: line one is memory use, line two the limit ("max" means unlimited),
// line three the process count and line four the CPU time. The text after "NETDEV" is a
// /proc/net/dev table.
const char* STATS_OUTPUT =
    "123456\n"
    "max\n"
    "3\n"
    "5000\n"
    "200\n"
    "NETDEV\n"
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n"
    "    lo:     100       2    0    0    0     0          0         0      100       2    0    0    0     0       0"
    "          0\n"
    "  eth0:    1296      16    0    1    0     0          0         0      656       8    0    2    0     0       0"
    "          0\n"
    "  eth1:1 2 3\n";

StatsInput stats_input(const std::string& mode = "bridge") {
    StatsInput input;
    input.id = std::string(64, 'd');
    input.name = "web";
    input.now_us = T0;
    input.vm_memory_mb = 2048;
    input.cpu_count = 2;
    input.network_mode = mode;
    return input;
}

TEST(Stats, SampleFromOutput) {
    Json sample = stats_sample(STATS_OUTPUT, stats_input());
    std::vector<std::string> keys;
    for (auto& [key, value] : sample.items()) keys.push_back(key);
    // The key order is part of the answer, so the keys are compared as a sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"read", "preread", "name", "id", "pids_stats", "num_procs", "cpu_stats",
                                              "precpu_stats", "memory_stats", "blkio_stats", "networks"}));
    EXPECT_EQ(sample["read"], api_time(T0));
    // A single sample has no earlier reading, so preread is the zero time and the precpu usage is
    // 0.
    EXPECT_EQ(sample["preread"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(sample["name"], "/web");
    EXPECT_EQ(sample["pids_stats"], Json({{"current", 3}}));
    // The CPU line is scaled by 1000: 5000 gives 5000000.
    EXPECT_EQ(sample["cpu_stats"]["cpu_usage"]["total_usage"], 5000000);
    EXPECT_EQ(sample["cpu_stats"]["cpu_usage"]["usage_in_usermode"], 5000000);
    EXPECT_EQ(sample["cpu_stats"]["system_cpu_usage"], 2000000000);
    EXPECT_EQ(sample["cpu_stats"]["online_cpus"], 2);
    EXPECT_EQ(sample["precpu_stats"]["cpu_usage"]["total_usage"], 0);
    EXPECT_EQ(sample["memory_stats"]["usage"], 123456);
    // 2048 MB times 1048576 gives the limit in bytes.
    EXPECT_EQ(sample["memory_stats"]["limit"], int64_t{2048} * 1048576);  // "max": the VM's memory
    // Only eth0 appears: lo is left out, and "eth1:1 2 3" has too few fields.
    EXPECT_EQ(sample["networks"], Json::parse(R"({"eth0": {"rx_bytes": 1296, "rx_packets": 16, "rx_errors": 0,
        "rx_dropped": 1, "tx_bytes": 656, "tx_packets": 8, "tx_errors": 0, "tx_dropped": 2}})"));

    // The host, none and "container:" modes get no networks key.
    for (const char* mode : {"host", "none", "container:abc"})
        EXPECT_FALSE(stats_sample(STATS_OUTPUT, stats_input(mode)).contains("networks")) << mode;
}

TEST(Stats, EmptyOutputGivesZerosAndTheVmLimit) {
    // Missing lines read as zero, and a missing limit falls back to the VM memory, just as "max"
    // does.
    Json sample = stats_sample("", stats_input());
    EXPECT_EQ(sample["memory_stats"]["usage"], 0);
    EXPECT_EQ(sample["memory_stats"]["limit"], int64_t{2048} * 1048576);
    EXPECT_EQ(sample["pids_stats"]["current"], 0);
    EXPECT_FALSE(sample.contains("networks"));
    // A numeric limit line is used as given, and a missing CPU line gives zero usage.
    Json limited = stats_sample("10\n536870912\n1\n", stats_input());
    EXPECT_EQ(limited["memory_stats"]["limit"], 536870912);
    EXPECT_EQ(limited["cpu_stats"]["cpu_usage"]["total_usage"], 0);
}

TEST(Stats, CommandQuotesTheId) {
    std::string id(64, 'e');
    std::string command = stats_command(id);
    // The id is single-quoted in the cgroup path and in the crun call. The sed pulls the pid from
    // crun's state output, and net/dev is read only when a pid was found.
    EXPECT_TRUE(command.starts_with("cat /sys/fs/cgroup/torka/'" + id + "'/memory.current "));
    EXPECT_NE(command.find("crun state '" + id + "' 2>/dev/null"), std::string::npos);
    EXPECT_NE(command.find("sed -n 's/.*\"pid\": *\\([0-9]*\\).*/\\1/p'"), std::string::npos);
    EXPECT_TRUE(command.ends_with("[ -n \"$p\" ] && cat /proc/$p/net/dev 2>/dev/null"));
}

}  // namespace
