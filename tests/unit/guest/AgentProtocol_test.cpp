// AgentProtocol_test.cpp
#include "AgentProtocol.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

using namespace std::string_literals;

TEST(AgentProtocol, ParsesEveryVerb) {
    struct Row {
        std::string line;
        AgentVerb verb;
        std::string command, name, path, address;
        bool tty;
        int rows, columns, pid, port;
    };
    // SH takes everything after its one space verbatim, keeping leading, doubled and trailing
    // spaces. RUN and EXEC take a name and a percent-decoded absolute path, optionally followed by
    // tty rows columns, and RESIZE takes pid, rows and columns. WRITE, READ and the socket-path
    // form of PROXY take the rest of the line as the path, so spaces are allowed. PROXY and UDP
    // take a port with an optional numeric address, and localhost becomes 127.0.0.1.
    const std::vector<Row> rows = {
        {"PING", AgentVerb::PING, "", "", "", "", false, 0, 0, 0, 0},
        {"SH echo hi | base64 -d | sh", AgentVerb::SH, "echo hi | base64 -d | sh", "", "", "", false, 0, 0, 0, 0},
        {"SH ", AgentVerb::SH, "", "", "", "", false, 0, 0, 0, 0},
        {"SH  two  spaces kept ", AgentVerb::SH, " two  spaces kept ", "", "", "", false, 0, 0, 0, 0},
        {"RUN abc123 /home/u/b", AgentVerb::RUN, "", "abc123", "/home/u/b", "", false, 0, 0, 0, 0},
        {"RUN abc /home/my%20dir/100%25%09x", AgentVerb::RUN, "", "abc", "/home/my dir/100%\tx", "", false, 0, 0, 0, 0},
        {"EXEC c-1.x_y /b/exec-1.json tty 24 80", AgentVerb::EXEC, "", "c-1.x_y", "/b/exec-1.json", "", true, 24, 80, 0, 0},
        // Terminal sizes beyond what a terminal holds are cut, not refused.
        {"RUN a /b tty 2147483647 100000", AgentVerb::RUN, "", "a", "/b", "", true, 65535, 65535, 0, 0},
        {"RESIZE 42 50 132", AgentVerb::RESIZE, "", "", "", "", false, 50, 132, 42, 0},
        {"WRITE /run/torka/dns", AgentVerb::WRITE, "", "", "/run/torka/dns", "", false, 0, 0, 0, 0},
        {"WRITE /tmp/a b", AgentVerb::WRITE, "", "", "/tmp/a b", "", false, 0, 0, 0, 0},
        {"READ /run/torka/uplink", AgentVerb::READ, "", "", "/run/torka/uplink", "", false, 0, 0, 0, 0},
        {"NET c3f2a9b01c7de-1a", AgentVerb::NET, "", "c3f2a9b01c7de-1a", "", "", false, 0, 0, 0, 0},
        {"NETDEL br-1234", AgentVerb::NETDEL, "", "br-1234", "", "", false, 0, 0, 0, 0},
        {"PROXY 80", AgentVerb::PROXY, "", "", "", "", false, 0, 0, 0, 80},
        {"PROXY 172.17.0.2 8080", AgentVerb::PROXY, "", "", "", "172.17.0.2", false, 0, 0, 0, 8080},
        {"PROXY ::1 65535", AgentVerb::PROXY, "", "", "", "::1", false, 0, 0, 0, 65535},
        {"PROXY localhost 1", AgentVerb::PROXY, "", "", "", "127.0.0.1", false, 0, 0, 0, 1},
        {"PROXY /run/buildkit/buildkitd.sock", AgentVerb::PROXY, "", "", "/run/buildkit/buildkitd.sock", "", false, 0, 0, 0, 0},
        {"PROXY /tmp/with space.sock", AgentVerb::PROXY, "", "", "/tmp/with space.sock", "", false, 0, 0, 0, 0},
        {"UDP 53", AgentVerb::UDP, "", "", "", "", false, 0, 0, 0, 53},
        {"UDP 10.88.0.5 5353", AgentVerb::UDP, "", "", "", "10.88.0.5", false, 0, 0, 0, 5353},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        AgentParse parse = parse_request_line(row.line);
        // If the line is refused, the parser's error text is printed to show why.
        ASSERT_TRUE(parse.request.has_value()) << parse.error;
        const AgentRequest& request = *parse.request;
        EXPECT_EQ(request.verb, row.verb);
        EXPECT_EQ(request.command, row.command);
        EXPECT_EQ(request.name, row.name);
        EXPECT_EQ(request.path, row.path);
        EXPECT_EQ(request.address, row.address);
        EXPECT_EQ(request.tty, row.tty);
        EXPECT_EQ(request.rows, row.rows);
        EXPECT_EQ(request.columns, row.columns);
        EXPECT_EQ(request.pid, row.pid);
        EXPECT_EQ(request.port, row.port);
    }
}

TEST(AgentProtocol, RunCarriesItsPreparation) {
    for (std::string tty : {"", " tty 24 80"}) {
        // The prepare field is decoded once, so %2509 arrives as %09 and the preparation text
        // keeps its own escapes, while %0A separates its lines. When tty options are present,
        // prepare comes after them.
        AgentParse parse = parse_request_line("RUN abc /b" + tty + " prepare root%20/i%20/c%0Afile%20/c/h%20a%2509b%0A");
        ASSERT_TRUE(parse.request.has_value()) << parse.error;
        EXPECT_EQ(parse.request->path, "/b");
        EXPECT_EQ(parse.request->tty, !tty.empty());
        EXPECT_EQ(parse.request->preparation, "root /i /c\nfile /c/h a%09b\n");
    }
    // Without a prepare field the preparation is an empty string.
    EXPECT_EQ(parse_request_line("RUN abc /b").request->preparation, "");
    AgentParse prepare = parse_request_line("PREPARE file%20/c/h%20x%0A");
    ASSERT_TRUE(prepare.request.has_value()) << prepare.error;
    EXPECT_EQ(prepare.request->verb, AgentVerb::PREPARE);
    EXPECT_EQ(prepare.request->preparation, "file /c/h x\n");
    // PREPARE needs exactly one field with well-formed escapes.
    for (auto line : {"PREPARE", "PREPARE a b", "PREPARE %zz"}) EXPECT_FALSE(parse_request_line(line).request) << line;
}

TEST(AgentProtocol, RefusesMalformedLines) {
    struct Row {
        std::string line;
        bool framed;  // RUN and EXEC answer their failures in frames
    };
    // Each of these is refused: an unknown or lower-case verb, extra or missing fields, a relative
    // path, a name starting with - or holding .., a broken, cut or NUL escape, doubled or trailing
    // spaces, a zero, negative or missing terminal size, a port outside 1 to 65535 or with a sign,
    // a host name, control bytes, and an over-long socket path. Only RUN and EXEC refusals are
    // framed.
    const std::vector<Row> rows = {
        {"", false},
        {"ping", false},
        {"PING extra", false},
        {"SH", false},
        {"SH a\0b"s, false},
        {"HELLO world", false},
        {"RUN", true},
        {"RUN abc", true},
        {"RUN abc relative/path", true},
        {"RUN -rf /bundle", true},            // an id that would read as an option
        {"RUN ../x /bundle", true},
        {"RUN abc /b%zz", true},              // a broken escape
        {"RUN abc /b%2", true},               // a cut escape
        {"RUN abc /b%00", true},              // NUL
        {"RUN abc  /b", true},                // doubled space
        {"RUN abc /b ", true},                // trailing space
        {"RUN abc /b tty 24", true},
        {"RUN abc /b tty 0 80", true},
        {"RUN abc /b tty -1 80", true},
        {"RUN abc /b pty 24 80", true},
        {"RUN abc /b prepare", true},
        {"RUN abc /b prepare root%20/a%zz", true},
        {"EXEC abc /b prepare root", true},     // only a RUN prepares
        {"RUN abc /b prepare x tty 24 80", true},
        {"EXEC abc /b tty 24 80 extra", true},
        {"RESIZE 1 2", false},
        {"RESIZE 0 24 80", false},
        {"RESIZE x 24 80", false},
        {"WRITE", false},
        {"WRITE relative", false},
        {"WRITE /folder/", false},
        {"READ", false},
        {"READ relative", false},
        {"READ /folder/", false},
        {"NET", false},
        {"NET two words", false},
        {"PROXY", false},
        {"PROXY ", false},
        {"PROXY 0", false},
        {"PROXY 65536", false},
        {"PROXY 99999999999", false},
        {"PROXY +80", false},
        {"PROXY example.com 80", false},      // no name lookups in the agent
        {"PROXY 1.2.3.4 5 6", false},
        {"PROXY /bad\x01path", false},
        {"PROXY /" + std::string(200, 'a'), false},
        {"UDP /run/x.sock", false},
        {"UDP", false},
    };
    for (const auto& row : rows) {
        // printable keeps the trace readable when the line holds a NUL or a control byte.
        SCOPED_TRACE(printable(row.line));
        AgentParse parse = parse_request_line(row.line);
        EXPECT_FALSE(parse.request.has_value());
        // Every refusal carries a non-empty message.
        EXPECT_FALSE(parse.error.empty());
        EXPECT_EQ(parse.framed, row.framed);
        // A message quoting the line never carries its raw control bytes.
        for (char c : parse.error) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << parse.error;
    }
}

TEST(AgentProtocol, ScansForTheRequestLine) {
    struct Row {
        std::string buffered;
        size_t max;
        LineScan::Kind kind;
        size_t length;
    };
    // max counts the line without its newline. Ten bytes and a newline fit a limit of 10, ten
    // bytes without a newline still need more, and an eleventh byte is too long whether or not a
    // newline follows. length stops before the newline, and the bytes after it, such as a WRITE
    // body, stay in the buffer.
    const std::vector<Row> rows = {
        {"", 10, LineScan::NEED_MORE, 0},
        {"PING", 10, LineScan::NEED_MORE, 0},
        {"PING\n", 10, LineScan::LINE, 4},
        {"\n", 10, LineScan::LINE, 0},
        {"WRITE /f\nbody\nmore", 10, LineScan::LINE, 8},
        {"0123456789\n", 10, LineScan::LINE, 10},   // exactly the limit
        {"0123456789", 10, LineScan::NEED_MORE, 0},
        {"0123456789A", 10, LineScan::TOO_LONG, 0},
        {"0123456789A\n", 10, LineScan::TOO_LONG, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.buffered);
        LineScan scan = scan_request_line(row.buffered, row.max);
        EXPECT_EQ(scan.kind, row.kind);
        if (row.kind == LineScan::LINE) {
            EXPECT_EQ(scan.length, row.length);
        }
    }
    // Without a max the limit is AGENT_MAX_LINE, and one byte past it is already too long.
    EXPECT_EQ(scan_request_line(std::string(AGENT_MAX_LINE + 1, 'x')).kind, LineScan::TOO_LONG);
}

TEST(AgentProtocol, DecodesAndEncodesFields) {
    struct Row {
        std::string field;
        std::optional<std::string> decoded;
    };
    // Any %XX with two hex digits of either case decodes, and plain UTF-8 passes through. A lone
    // %, a single digit, a non-hex digit or %00 makes the whole field invalid.
    const std::vector<Row> rows = {
        {"/plain/path", "/plain/path"},
        {"/a%20b", "/a b"},
        {"%25%09%0A%0D%20", "%\t\n\r "},
        {"%2f%2F", "//"},               // any escape decodes, either case
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},  // UTF-8 stays as it is
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%00", std::nullopt},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(decode_field(row.field), row.decoded);
    }
    // Encoding escapes only %, space, tab, LF and CR, each as %XX with upper-case hex.
    EXPECT_EQ(encode_field("/my dir/100%"), "/my%20dir/100%25");
    EXPECT_EQ(encode_field("/a\tb\nc\rd"), "/a%09b%0Ac%0Dd");
    // Each path survives an encode followed by a decode, including one made only of percent signs.
    for (std::string path : {"/x y%z\t\n\r", "/", "/%%%", "/ "}) EXPECT_EQ(decode_field(encode_field(path)), path);
}

TEST(AgentProtocol, WritesFramesAndMarkers) {
    // A frame is one type byte, a four-byte big-endian length and then the data, so hi gives
    // length 2 and an empty frame is five bytes.
    EXPECT_EQ(frame(FRAME_STDOUT, "hi"), "\x01\x00\x00\x00\x02hi"s);
    EXPECT_EQ(frame(FRAME_STDERR, ""), "\x02\x00\x00\x00\x00"s);
    // number_frame carries a four-byte big-endian value, so -1 appears as its two's complement,
    // all ff.
    EXPECT_EQ(number_frame(FRAME_EXITED, 2), "\x03\x00\x00\x00\x04\x00\x00\x00\x02"s);
    EXPECT_EQ(number_frame(FRAME_STARTED, 0x01020304), "\x04\x00\x00\x00\x04\x01\x02\x03\x04"s);
    EXPECT_EQ(number_frame(FRAME_EXITED, -1), "\x03\x00\x00\x00\x04\xff\xff\xff\xff"s);
    std::string big(70000, 'x');
    std::string framed = frame(FRAME_STDOUT, big);
    // 70000 is 0x00011170, so the length bytes are 00 01 11 70 and the whole frame is 70005 bytes.
    EXPECT_EQ(framed.substr(0, 5), "\x01\x00\x01\x11\x70"s);
    EXPECT_EQ(framed.size(), 70005u);

    // The marker always follows a newline: the engine looks for the last
    // "\n#EXIT " and takes every byte before it as the output.
    EXPECT_EQ(exit_marker(0), "\n#EXIT 0\n");
    EXPECT_EQ(exit_marker(137), "\n#EXIT 137\n");
    // A failure answer is the message followed directly by the exit marker, so its output part is
    // exactly the message.
    EXPECT_EQ(failure_answer("not supported yet", 1), "not supported yet\n#EXIT 1\n");
}

TEST(AgentProtocol, ReportsExitStatuses) {
    struct Row {
        int wait_status;
        int reported;
    };
    // A normal exit reports its code. A death by signal reports 128 plus the signal number, so
    // SIGKILL 9 gives 137 and SIGTERM 15 gives 143. The core-dump bit 0x80 leaves SIGSEGV at 139.
    const std::vector<Row> rows = {
        {W_EXITCODE(0, 0), 0},
        {W_EXITCODE(3, 0), 3},
        {W_EXITCODE(255, 0), 255},
        {W_EXITCODE(0, SIGKILL), 137},
        {W_EXITCODE(0, SIGTERM), 143},
        {W_EXITCODE(0, SIGSEGV) | 0x80, 139},  // with a core dump
    };
    for (const auto& row : rows) EXPECT_EQ(exit_status_of(row.wait_status), row.reported) << row.wait_status;
}

TEST(AgentProtocol, SplitsDatagramRecordsWhereverTheStreamBreaks) {
    // The datagrams include an empty one, one of 65535 bytes (the largest a two-byte length holds)
    // and one holding a NUL.
    std::vector<std::string> datagrams = {"first", "", std::string(65535, 'z'), "\x00\x01"s, "last"};
    std::string stream;
    for (const auto& d : datagrams) stream += datagram_record(d);
    // Each record is a two-byte big-endian length followed by the data.
    EXPECT_EQ(datagram_record("ab"), "\x00\x02" "ab"s);
    EXPECT_EQ(datagram_record(""), "\x00\x00"s);

    // Feeding the stream in pieces from one byte up to the whole stream must give the same
    // datagrams. The decoder therefore has to keep partial lengths and partial bodies across feed
    // calls.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        DatagramDecoder decoder;
        std::vector<std::string> out;
        for (size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(std::string_view(stream).substr(at, piece));
            while (auto d = decoder.next()) out.push_back(*d);
        }
        EXPECT_EQ(out, datagrams);
        // Nothing is left over once every record is complete.
        EXPECT_EQ(decoder.buffered(), 0u);
    }

    DatagramDecoder partial;
    partial.feed("\x00\x05" "abc"s);
    EXPECT_FALSE(partial.next().has_value());
    // buffered counts the two length bytes as well, 2 + 3 = 5, and next() waits until the two
    // missing bytes arrive.
    EXPECT_EQ(partial.buffered(), 5u);
    partial.feed("de");
    EXPECT_EQ(partial.next(), "abcde");
}

TEST(AgentProtocol, MakesBytesPrintable) {
    EXPECT_EQ(printable("plain text"), "plain text");
    // Newlines, control bytes, backslash and 0xff become \xNN with lower-case hex, so the output
    // has no raw control bytes. A second argument cuts the text to that many bytes and appends
    // ....
    EXPECT_EQ(printable("a\nb\x01\\"), "a\\x0ab\\x01\\x5c");
    EXPECT_EQ(printable("abcdef", 3), "abc...");
    EXPECT_EQ(printable("\xff"), "\\xff");
}

}  // namespace
}  // namespace Torka::Containers
