// AgentProtocol.h
#pragma once
// The wire format of the guest agent: request lines, plain answers, framed
// process output and the datagram records of UDP relays. Pure code with no
// system calls, so it is unit tested and fuzzed on the host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// Longest request line the agent reads, without its "\n". A longer line is
// refused with a plain failure answer.
inline constexpr size_t AGENT_MAX_LINE = 64 * 1024;

// Exit status of a plain answer to a request the agent could not understand.
inline constexpr int AGENT_BAD_REQUEST = 127;

enum class AgentVerb { SH, RUN, EXEC, RESIZE, WRITE, READ, NET, NETDEL, PROXY, UDP, PING, PREPARE };

// One parsed request line. Only the members of the verb are set.
struct AgentRequest {
    AgentVerb verb = AgentVerb::PING;
    std::string command;  // SH: the shell command, verbatim
    std::string name;     // RUN/EXEC: container id; NET: run name; NETDEL: bridge
    std::string path;     // RUN/EXEC: decoded path; WRITE/READ: file; PROXY: Unix socket path
    bool tty = false;     // RUN/EXEC: " tty R C" was given
    std::string preparation;  // RUN: the decoded steps after " prepare" (RunPreparation.h), "" for none;
                              // PREPARE: the decoded steps
    int rows = 0;         // RUN/EXEC with tty, RESIZE (1 to 65535)
    int columns = 0;
    int pid = 0;          // RESIZE
    std::string address;  // PROXY/UDP over IP: literal address, "" for the default
    int port = 0;         // PROXY/UDP over IP: 1 to 65535
};

// The outcome of parsing one line: a request, or the message of a plain
// failure answer. `framed` tells that the verb answers in frames (RUN and
// EXEC), so the failure should go out as a standard error frame and an exit
// frame rather than as plain text.
struct AgentParse {
    std::optional<AgentRequest> request;
    std::string error;
    bool framed = false;
};

// Parses a request line (without its "\n"). Never throws.
AgentParse parse_request_line(std::string_view line);

// Where the request line ends in the bytes read so far.
struct LineScan {
    enum Kind { NEED_MORE, LINE, TOO_LONG } kind = NEED_MORE;
    size_t length = 0;  // LINE: bytes before the "\n"; the rest starts at length + 1
};
LineScan scan_request_line(std::string_view buffered, size_t max = AGENT_MAX_LINE);

// Path fields of RUN and EXEC lines are percent-encoded: "%XX" stands for the
// byte with that hexadecimal value. decode_field gives none for a "%" that is
// not followed by two hexadecimal digits, or for a NUL byte.
std::optional<std::string> decode_field(std::string_view field);
// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);
// The engine's encoding: "%", tab, newline, carriage return and space.
std::string encode_field(std::string_view path);

// Framed answers: a 1-byte type, a 4-byte big-endian length, the payload.
inline constexpr uint8_t FRAME_STDOUT = 1;
inline constexpr uint8_t FRAME_STDERR = 2;
inline constexpr uint8_t FRAME_EXITED = 3;
inline constexpr uint8_t FRAME_STARTED = 4;
inline constexpr size_t FRAME_HEADER = 5;

std::string frame(uint8_t type, std::string_view payload);
std::string number_frame(uint8_t type, int32_t number);  // STARTED pid, EXITED status

// The end of every plain answer: a newline, "#EXIT ", the status, a newline.
// The leading newline is always sent so the reader's search for the last
// "\n#EXIT " finds the marker even after empty output or output without a
// final newline, and the bytes before it are exactly the output.
std::string exit_marker(int status);

// A plain failure answer: the message, then the marker.
std::string failure_answer(std::string_view message, int status);

// The exit status the agent reports for a wait() status: the exit code, or
// 128 plus the signal number for a process killed by a signal.
int exit_status_of(int wait_status);

// UDP relays carry each datagram as a record: a 2-byte big-endian length,
// then that many bytes, in both directions.
inline constexpr size_t DATAGRAM_MAX = 65535;
std::string datagram_record(std::string_view datagram);  // datagram.size() <= DATAGRAM_MAX

// Splits a byte stream into datagram records.
class DatagramDecoder {
public:
    void feed(std::string_view bytes);
    // The next whole datagram, or none until more bytes arrive.
    std::optional<std::string> next();
    size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    size_t start_ = 0;  // bytes before start_ were handed out already
};

// The text of untrusted bytes made safe for a log or an error message:
// non-printable bytes as "\xNN", cut to `max` bytes with "..." after.
std::string printable(std::string_view bytes, size_t max = 200);

}  // namespace Torka::Containers
