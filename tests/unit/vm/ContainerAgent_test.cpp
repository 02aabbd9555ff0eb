/*
 * Checks how ContainerAgent builds request lines and parses answers, and how AgentStream reads
 * typed frames. Pure helpers run from tables of cases. Readers run over a SocketPair, where a
 * thread plays the agent: it writes chunks, then closes its end while the test thread reads. Limit
 * cases check that oversized frames end a stream and oversized answers raise and close the socket.
 * The last group uses a VM with no guest image and watches last_used and the VM state to tell
 * whether a request tried to reach the VM at all.
 */
#include "vm/ContainerAgent.h"

#include "base/DockerError.h"
#include "base/Time.h"
#include "vm/ContainerVM.h"
#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Torka::Containers {
namespace {

// ------------------------------------------------------------------------------------------------------------
// Request lines and quoting

TEST(ContainerAgentTest, ShellLine) {
    struct Case {
        std::string command, line;
    } cases[] = {
        {"uname -r", "SH uname -r\n"},
        {"", "SH \n"},
        {std::string("a\nb", 3), "SH echo YQpi | base64 -d | sh\n"},
        {"echo one\necho two\n", "SH echo ZWNobyBvbmUKZWNobyB0d28K | base64 -d | sh\n"},
        {"x'y \"z\" $HOME", "SH x'y \"z\" $HOME\n"},
    };
    // A command goes out as "SH <command>\n" verbatim, quotes and $ included. A command containing
    // a newline is base64-encoded and piped to sh instead, since a raw newline would end the
    // request line.
    for (auto& c : cases) EXPECT_EQ(ContainerAgent::shell_line(c.command), c.line) << c.command;
}

TEST(ContainerAgentTest, Quote) {
    struct Case {
        std::string text, quoted;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"a b;rm -rf /", "'a b;rm -rf /'"},
        {"$(id) `id` \\", "'$(id) `id` \\'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    // Every ' becomes '\'' (close, escaped quote, reopen) and everything else stays literal,
    // newline included. An empty text gives ''.
    for (auto& c : cases) EXPECT_EQ(ContainerAgent::quote(c.text), c.quoted) << c.text;
}

TEST(ContainerAgentTest, Field) {
    struct Case {
        std::string path, encoded;
    } cases[] = {
        {"/bin/sh", "/bin/sh"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/t\tn\nr\r", "/t%09n%0Ar%0D"},
        {"/%20", "/%2520"},
        {"/ünï", "/ünï"},
        {"", ""},
    };
    // Only %, space, tab, LF and CR are percent-encoded, so a literal "%20" becomes "%2520" and
    // stays distinct. Non-ASCII bytes pass through.
    for (auto& c : cases) EXPECT_EQ(ContainerAgent::field(c.path), c.encoded) << c.path;
}

// ------------------------------------------------------------------------------------------------------------
// Plain answers

TEST(ContainerAgentTest, ParseStatus) {
    struct Case {
        std::string text;
        int32_t status;
    } cases[] = {
        {"0", 0},      {"3", 3},          {" 42\n", 42},       {"x", 1},          {"0x10", 16},
        {"", 0},       {"  \n", 0},       {"010", 8},          {"-1", -1},        {"12abc", 1},
        {"2147483647", 2147483647},       {"2147483648", 1},   {"-2147483648", INT32_MIN},
        {"1 2", 1},
    };
    // Surrounding whitespace is ignored and blank text reads 0. Prefixes pick the base (0x10 is
    // 16, 010 is 8). Trailing junk, a second number or a value outside int32 gives 1.
    for (auto& c : cases) EXPECT_EQ(ContainerAgent::parse_status(c.text), c.status) << "'" << c.text << "'";
}

TEST(ContainerAgentTest, ShellAnswers) {
    struct Case {
        std::string bytes;
        bool answered;
        std::string output;
        int32_t status;
    } cases[] = {
        {"hello\n#EXIT 3\n", true, "hello", 3},
        {"\n#EXIT 0\n", true, "", 0},
        {"#EXIT 0\n", false, "", 0},
        {"", false, "", 0},
        {"no marker\n", false, "", 0},
        {"  spaced \n\n#EXIT 0\n", true, "  spaced \n", 0},
        // The last marker counts: output may itself print one.
        {"a\n#EXIT 5\nb\n#EXIT 7\n", true, "a\n#EXIT 5\nb", 7},
        {"bad \xff byte\n#EXIT 0x10\n", true, "bad \xEF\xBF\xBD byte", 16},
        {"x\n#EXIT nope\n", true, "x", 1},
    };
    for (auto& c : cases) {
        // The marker must follow a newline, so "#EXIT 0\n" alone is not an answer. Such input must
        // raise a 500 with the fixed message.
        if (!c.answered) {
            try {
                ContainerAgent::parse_shell_answer(c.bytes);
                ADD_FAILURE() << "no error for " << c.bytes;
            } catch (const DockerError& error) {
                EXPECT_EQ(error.status(), 500);
                EXPECT_STREQ(error.what(), "The container VM's agent ended without an answer.");
            }
            continue;
        }
        // The output is everything before the last marker minus the one newline in front of it.
        // Invalid UTF-8 becomes U+FFFD, and an unreadable status reads 1.
        auto answer = ContainerAgent::parse_shell_answer(c.bytes);
        EXPECT_EQ(answer.output, c.output) << c.bytes;
        EXPECT_EQ(answer.status, c.status) << c.bytes;
    }
}

TEST(ContainerAgentTest, ConverseAnswers) {
    struct Case {
        std::string bytes;
        bool answered;
        std::string output;
        int32_t status;
    } cases[] = {
        {"#EXIT 0\n", true, "", 0},
        {"hello\n#EXIT 3\n", true, "hello", 3},
        {"  padded  \n#EXIT 1\n", true, "padded", 1},
        {"nothing", false, "", 0},
        {"", false, "", 0},
    };
    // Unlike shell answers, converse trims the output ("  padded  " becomes "padded") and accepts
    // a marker at the very start.
    for (auto& c : cases) {
        if (!c.answered) {
            EXPECT_THROW(ContainerAgent::parse_converse_answer(c.bytes), DockerError) << c.bytes;
            continue;
        }
        auto answer = ContainerAgent::parse_converse_answer(c.bytes);
        EXPECT_EQ(answer.output, c.output) << c.bytes;
        EXPECT_EQ(answer.status, c.status) << c.bytes;
    }
}

// ------------------------------------------------------------------------------------------------------------
// Over a socket pair: the agent's side writes an answer, the engine's side reads it.

TEST(ContainerAgentTest, ShellLinesHoldsBackTwoLines) {
    struct Case {
        std::vector<std::string> chunks;  // written one by one
        std::vector<std::string> lines;   // handed over
        int status;                       // -1000: raises "ended without an answer"
        size_t listen_for = 1000;         // the callback returns false after this many lines
    } cases[] = {
        {{"one\ntwo\n\n#EXIT 0\n"}, {"one", "two"}, 0},
        {{"one\ntwo\n#EXIT 0\n"}, {"one", "two"}, 0},
        {{"one\n", "tw", "o\n\n#EX", "IT 4\n"}, {"one", "two"}, 4},
        {{"#EXIT 0\n"}, {}, 0},
        {{"only\n#EXIT 2"}, {"only"}, 2},  // the marker without its newline is the partial last line
        {{"a\nb\nc\nd\n\n#EXIT 0\n"}, {"a", "b"}, 0, 2},
        {{"a\nb\n"}, {}, -1000},
        {{"a\n#EXIT\n"}, {}, -1000},  // five characters are too short for a marker
        {{"a\n#EXIT \n"}, {"a"}, 0},  // six are enough: an empty status reads 0
        {{""}, {}, -1000},
        {{"bad\xfe\n\n#EXIT 0\n"}, {"bad\xEF\xBF\xBD"}, 0},
    };
    for (auto& c : cases) {
        SocketPair pair;
        // Pauses between chunks make the reader see lines split across reads, as in "tw" + "o\n".
        std::thread agent([&] {
            for (auto& chunk : c.chunks) {
                pair.write_peer(chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            pair.close_peer();
        });
        std::vector<std::string> lines;
        auto socket = pair.engine_socket();
        auto collect = [&](const std::string& line) {
            lines.push_back(line);
            // Returning false stops delivery, but read_lines still reads on to the marker: the
            // a/b/c/d case returns status 0 with only two lines.
            return lines.size() < c.listen_for;
        };
        if (c.status == -1000) {
            EXPECT_THROW(ContainerAgent::read_lines(*socket, collect), DockerError) << c.chunks[0];
        } else {
            EXPECT_EQ(ContainerAgent::read_lines(*socket, collect), c.status) << c.chunks[0];
        }
        // The thread is joined before lines is compared, so nothing still writes to the captures.
        agent.join();
        EXPECT_EQ(lines, c.lines) << c.chunks[0];
    }
}

TEST(ContainerAgentTest, ConverseHalfClosesWhereTheRequestNeedsIt) {
    struct Case {
        std::string line;
        std::optional<std::string> input;
        std::string received;  // what the agent side reads until the half close
        bool half_closed;
    } cases[] = {
        {"NET bridge1\n", std::nullopt, "NET bridge1\n", true},
        {"NETDEL br0\n", std::string(), "NETDEL br0\n", true},
        {"WRITE /etc/x\n", std::string("content"), "WRITE /etc/x\ncontent", true},
        {"SH true\n", std::nullopt, "SH true\n", false},
        // An empty input still ends with a half close, or the agent would wait for more.
        {"WRITE /etc/empty\n", std::string(), "WRITE /etc/empty\n", true},
    };
    for (auto& c : cases) {
        SocketPair pair;
        std::string received;
        bool saw_end = false;
        std::thread agent([&] {
            // Read what arrives within a short while; a half close shows as the end.
            received = pair.read_peer_until_end_or(std::chrono::milliseconds(300), saw_end);
            pair.write_peer("done\n#EXIT 0\n");
            pair.close_peer();
        });
        auto socket = pair.engine_socket();
        std::optional<std::string_view> input;
        if (c.input) input = *c.input;
        // Whether converse half-closes after the line and input depends on the request: in the
        // cases, NET, NETDEL and WRITE do, and SH without input does not.
        auto answer = ContainerAgent::converse(*socket, c.line, input);
        agent.join();
        EXPECT_EQ(received, c.received) << c.line;
        EXPECT_EQ(saw_end, c.half_closed) << c.line;
        EXPECT_EQ(answer.output, "done");
        EXPECT_EQ(answer.status, 0);
    }
}

TEST(ContainerAgentTest, ConverseOnAClosedPeerHangsUp) {
    SocketPair pair;
    pair.close_peer();
    auto socket = pair.engine_socket();
    // Both ends are closed before converse runs, so sending fails and it raises the "hung up"
    // error.
    socket->close();
    try {
        ContainerAgent::converse(*socket, "SH true\n");
        FAIL() << "no error";
    } catch (const DockerError& error) {
        EXPECT_STREQ(error.what(), "The container VM's agent hung up.");
    }
}

// ------------------------------------------------------------------------------------------------------------
// Frames

std::string frame(int type, int32_t length, const std::string& payload) {
    // One type byte, then the length as 4 big-endian bytes (shifts 24, 16, 8, 0), then the
    // payload. The length may differ from the payload size, to build cut or -1 frames.
    std::string bytes(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((static_cast<uint32_t>(length) >> shift) & 0xFF);
    return bytes + payload;
}

std::string frame(int type, const std::string& payload) {
    return frame(type, static_cast<int32_t>(payload.size()), payload);
}

TEST(ContainerAgentTest, Frames) {
    struct Case {
        std::string name;
        std::string bytes;
        // STARTED and EXITED carry a 4-byte big-endian number, so "\0\0\0\x2a" reads 42. A short
        // exit payload gives 0, all 0xff gives -1, and a cut header or payload ends the stream
        // without a partial frame.
        std::vector<std::tuple<AgentFrameKind, std::string, int32_t>> frames;
    } cases[] = {
        {"output and exit",
         frame(4, std::string("\0\0\0\x2a", 4)) + frame(1, "out") + frame(2, "err") + frame(3, std::string("\0\0\0\2", 4)),
         {{AgentFrameKind::STARTED, "", 42},
          {AgentFrameKind::STDOUT, "out", 0},
          {AgentFrameKind::STDERR, "err", 0},
          {AgentFrameKind::EXITED, "", 2}}},
        {"unknown types are skipped", frame(9, "ignored") + frame(0, "") + frame(1, "x"), {{AgentFrameKind::STDOUT, "x", 0}}},
        {"length -1 has no payload", frame(1, -1, "") + frame(1, "y"), {{AgentFrameKind::STDOUT, "", 0}, {AgentFrameKind::STDOUT, "y", 0}}},
        {"exit with a short payload", frame(3, "ab"), {{AgentFrameKind::EXITED, "", 0}}},
        {"negative exit status", frame(3, std::string("\xff\xff\xff\xff", 4)), {{AgentFrameKind::EXITED, "", -1}}},
        {"cut header", frame(1, "a") + std::string("\1\0\0", 3), {{AgentFrameKind::STDOUT, "a", 0}}},
        {"cut payload", frame(1, 10, "short"), {}},
        {"empty stream", "", {}},
    };
    for (auto& c : cases) {
        SocketPair pair;
        pair.write_peer(c.bytes);
        pair.close_peer();
        AgentStream stream(pair.engine_socket());
        std::vector<std::tuple<AgentFrameKind, std::string, int32_t>> frames;
        while (auto next = stream.next()) frames.emplace_back(next->kind, next->data, next->number);
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

TEST(ContainerAgentTest, FrameKindNicks) {
    EXPECT_STREQ(to_nick(AgentFrameKind::STDOUT), "stdout");
    EXPECT_STREQ(to_nick(AgentFrameKind::STDERR), "stderr");
    EXPECT_STREQ(to_nick(AgentFrameKind::STARTED), "started");
    EXPECT_STREQ(to_nick(AgentFrameKind::EXITED), "exited");
}

TEST(ContainerAgentTest, ReadToEnd) {
    SocketPair pair;
    std::string big(200000, 'z');
    // The writer runs on its own thread because a write this large may block until read_to_end
    // drains the socket.
    std::thread agent([&] {
        pair.write_peer(big);
        pair.close_peer();
    });
    auto socket = pair.engine_socket();
    EXPECT_EQ(ContainerAgent::read_to_end(*socket), big);
    agent.join();
}

// The guest is less trusted than the host: what it sends is held only up to a bound.
TEST(ContainerAgentTest, FramesOverTheLimitEndTheStream) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::pair<AgentFrameKind, size_t>> frames;  // kind and data size
    } cases[] = {
        {"at the limit", frame(1, std::string(ContainerAgent::FRAME_LIMIT, 'a')) + frame(2, "b"),
         {{AgentFrameKind::STDOUT, ContainerAgent::FRAME_LIMIT}, {AgentFrameKind::STDERR, 1}}},
        {"one byte over", frame(1, "a") + frame(1, std::string(ContainerAgent::FRAME_LIMIT + 1, 'a')) + frame(2, "b"),
         {{AgentFrameKind::STDOUT, 1}}},
        {"an exit frame too", frame(3, std::string(2 * ContainerAgent::FRAME_LIMIT, '\0')) + frame(2, "b"), {}},
        // Unknown frames are dropped in pieces as they come, never held, so they may be long.
        {"unknown frames are skipped", frame(9, std::string(2 * ContainerAgent::FRAME_LIMIT, 'x')) + frame(2, "b"),
         {{AgentFrameKind::STDERR, 1}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::thread agent([&] {
            pair.write_peer(c.bytes);  // stops when the engine closes its end
            pair.close_peer();
        });
        auto socket = pair.engine_socket();
        AgentStream stream(socket);
        std::vector<std::pair<AgentFrameKind, size_t>> frames;
        while (auto next = stream.next()) frames.emplace_back(next->kind, next->data.size());
        agent.join();
        // An oversized STDOUT or EXITED frame ends the stream at that frame, keeping the frames
        // before it.
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(ContainerAgentTest, AnswersOverTheLimitRaise) {
    // ANSWER_LIMIT + 1 bytes before the marker. Each reader must raise and leave the socket
    // closed, which also unblocks the writer thread.
    const std::string huge(ContainerAgent::ANSWER_LIMIT + 1, 'z');
    struct Case {
        std::string name;
        std::function<void(GuestSocket&)> read;
    } cases[] = {
        {"read_to_end", [](GuestSocket& socket) { ContainerAgent::read_to_end(socket); }},
        {"converse", [](GuestSocket& socket) { ContainerAgent::converse(socket, "SH true\n"); }},
        {"one endless line", [](GuestSocket& socket) { ContainerAgent::read_lines(socket, [](const std::string&) { return true; }); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::thread agent([&] {
            pair.write_peer(huge + "\n#EXIT 0\n");  // stops when the engine closes its end
            pair.close_peer();
        });
        auto socket = pair.engine_socket();
        try {
            c.read(*socket);
            ADD_FAILURE() << "no error";
        } catch (const DockerError& error) {
            EXPECT_STREQ(error.what(), "The container VM's agent sent an answer longer than 32 MiB.");
        }
        EXPECT_TRUE(socket->is_closed());
        agent.join();
    }
}

TEST(ContainerAgentTest, AnAnswerAtTheLimitIsRead) {
    // The 9 bytes "\n#EXIT 0\n" bring the total to exactly ANSWER_LIMIT, which is still read.
    const std::string answer = std::string(ContainerAgent::ANSWER_LIMIT - 9, 'z') + "\n#EXIT 0\n";
    SocketPair pair;
    std::thread agent([&] {
        pair.write_peer(answer);
        pair.close_peer();
    });
    auto socket = pair.engine_socket();
    EXPECT_EQ(ContainerAgent::read_to_end(*socket).size(), ContainerAgent::ANSWER_LIMIT);
    agent.join();
}

// ------------------------------------------------------------------------------------------------------------
// Requests that must not reach the VM. The VM here has no guest image, so any connection
// attempt starts (and fails) a start, which moves its last use.

TEST(ContainerAgentTest, RequestsThatSendNothing) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    ContainerAgent agent(vm);
    struct Case {
        std::string name;
        std::function<void()> request;
        bool raises;
    } cases[] = {
        {"resize with 0 rows", [&] { agent.resize(5, 0, 80); }, false},
        {"resize with 0 columns", [&] { agent.resize(5, 24, 0); }, false},
        {"resize of pid 0", [&] { agent.resize(0, 24, 80); }, false},
        {"proxy_path relative", [&] { agent.proxy_path("run/buildkit.sock"); }, true},
        {"proxy_path empty", [&] { agent.proxy_path(""); }, true},
        {"proxy_path with a newline", [&] { agent.proxy_path("/run/x\nSH reboot"); }, true},
        {"shell_quietly while stopped", [&] { EXPECT_FALSE(agent.shell_quietly("true", 1000)); }, false},
        {"shell_if_running while stopped", [&] { EXPECT_FALSE(agent.shell_if_running("true", -1)); }, false},
        {"send only in boot 0 while stopped", [&] { EXPECT_FALSE(agent.send("SH true", std::nullopt, 0)); }, false},
    };
    for (auto& c : cases) {
        int64_t before = vm->usage().last_used;
        // The 2 ms pause lets any start attempt move last_used past before, so equality proves
        // that none was made.
        sleep_us(2000);
        if (c.raises) {
            try {
                c.request();
                ADD_FAILURE() << c.name << ": no error";
            } catch (const DockerError& error) {
                // Invalid proxy paths raise the "hung up" error without contacting the VM.
                EXPECT_STREQ(error.what(), "The container VM's agent hung up.") << c.name;
            }
        } else {
            c.request();
        }
        EXPECT_EQ(vm->usage().last_used, before) << c.name;
        EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED) << c.name;
    }
}

TEST(ContainerAgentTest, ARequestOnAStoppedVmStartsItAndReportsTheStartError) {
    TestEngineFolder folder;  // no kernel: the start fails at once
    auto vm = folder.make_vm();
    ContainerAgent agent(vm);
    try {
        agent.shell("uname -r");
        FAIL() << "no error";
    } catch (const DockerError& error) {
        EXPECT_EQ(error.status(), 500);
        EXPECT_STREQ(error.what(), "The Linux kernel containers run on isn't on this PC yet. Open Torka › Settings › "
                                   "Containers, which downloads it.");
    }
    // resize tries too, but drops the error.
    int64_t before = vm->usage().last_used;
    sleep_us(2000);
    // resize drops the start error, but the attempt still moves last_used.
    agent.resize(5, 24, 80);
    EXPECT_GT(vm->usage().last_used, before);
}

TEST(ContainerAgentTest, RemoveInVmQueuesWhileTheVmIsOff) {
    TestEngineFolder folder;
    auto vm = folder.make_vm();
    ContainerAgent agent(vm);
    // While the VM is off, removals are appended to pending_removals, one raw path per line and
    // unquoted, and the VM stays stopped.
    agent.remove_in_vm("/data/containers/abc");
    agent.remove_in_vm("/data/images/it's");
    EXPECT_EQ(folder.read(vm->paths().pending_removals()), "/data/containers/abc\n/data/images/it's\n");
    EXPECT_EQ(vm->current_state(), EngineVmState::STOPPED);
}

}  // namespace
}  // namespace Torka::Containers
