#pragma once
#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// A regular expression that clients give to find containers by name (the "name" filter of
// a container list), searched for anywhere in a text. The syntax is the common part of
// the Go/RE2 dialect that clients write:
//   literals; "."; "^" and "$" (start and end of the text); "\A" and "\z";
//   classes "[...]" with ranges, "^" negation, escapes and the POSIX forms "[:alpha:]" etc.;
//   "\d \D \w \W \s \S" and escaped punctuation ("\.", "\-", ...), "\t \n \r \f \v";
//   groups "(...)", "(?:...)", "(?P<name>...)", "(?i)" and "(?i:...)" (case-insensitive);
//   alternation "|"; repetition "*", "+", "?", "{n}", "{n,}", "{n,m}" (n, m up to 1000),
//   each optionally followed by "?" (a lazy repeat finds the same texts).
// Anything else ("\b", back references, look-arounds, "a**") does not compile.
//
// The matcher is a Thompson automaton run over the text one byte at a time with a set of
// live states: no recursion and no backtracking, so its time is at most the pattern's
// size times the text's length and its stack depth is fixed, whatever a client sends.
// Patterns are bytes: a "." takes one byte.
class NamePattern {
public:
    static constexpr size_t LONGEST_PATTERN = 1024;  // bytes
    static constexpr size_t LARGEST_PROGRAM = 10000; // automaton states, after repeats are spelled out
    static constexpr int DEEPEST_NESTING = 64;       // groups inside groups
    static constexpr int LARGEST_REPEAT = 1000;

    // None when `pattern` doesn't compile or passes one of the limits above; a caller
    // that compiles several patterns for one request may give a smaller `largest_program`
    // (what is left of its budget), so the request's total work stays bounded.
    static std::optional<NamePattern> compile(std::string_view pattern, size_t largest_program = LARGEST_PROGRAM);

    // Whether the expression matches some part of `text`.
    bool search(std::string_view text) const;

    // The automaton's states: the time of a search is at most this times the text's length.
    size_t size() const { return program.size(); }

    enum class Op { BYTES, SPLIT, JUMP, TEXT_START, TEXT_END, MATCH };
    struct Step {
        Op op;
        size_t next = 0;      // BYTES, JUMP; the preferred branch of SPLIT
        size_t other = 0;     // SPLIT's second branch
        std::bitset<256> bytes;  // BYTES: the bytes it takes
    };

private:
    explicit NamePattern(std::vector<Step> program) : program(std::move(program)) {}
    std::vector<Step> program;  // starts at 0; exactly one MATCH
};

}  // namespace Torka::Containers
