// The name filter's regular expressions: parsed into a small tree (nesting is capped, so
// the parser's recursion is too), spelled out as a Thompson automaton, and run over the
// text with a set of live states.
#include "containers/NamePattern.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace Torka::Containers {

namespace {

using ByteSet = std::bitset<256>;

// A parse tree node; `kind` decides which fields count. BYTES holds the set of bytes one position
// may take, CONCAT and ALTERNATE hold their parts in order, and REPEAT holds exactly one child
// with its counts (for example "a{2,}" gives min 2, max -1).
struct Node {
    enum Kind { EMPTY, BYTES, CONCAT, ALTERNATE, REPEAT, TEXT_START, TEXT_END };
    Kind kind = EMPTY;
    ByteSet bytes;               // BYTES
    std::vector<Node> children;  // CONCAT, ALTERNATE; REPEAT has one
    int min = 0;                 // REPEAT
    int max = -1;                // REPEAT; -1 for no upper bound
};

// Thrown from any depth of the parser or the compiler; compile catches it and answers none, so
// nothing partial escapes.
struct Failed {};  // the pattern doesn't compile

// Inclusive at both ends: range('0', '9') sets the ten digit bytes. The counter is unsigned rather
// than unsigned char, so a high of 0xFF still ends the loop.
ByteSet range(unsigned char low, unsigned char high) {
    ByteSet set;
    for (unsigned c = low; c <= high; c++) set.set(c);
    return set;
}

ByteSet digits() { return range('0', '9'); }
// Letters, digits and underscore: 63 bytes.
ByteSet word() { return range('0', '9') | range('A', 'Z') | range('a', 'z') | range('_', '_'); }
ByteSet spaces() {
    ByteSet set;
    for (char c : std::string("\t\n\f\r ")) set.set(static_cast<unsigned char>(c));
    return set;
}

// Adds the other case of every ASCII letter in the set.
ByteSet folded(ByteSet set) {
    for (unsigned c = 'a'; c <= 'z'; c++) {
        unsigned upper = c - 'a' + 'A';
        if (set.test(c) || set.test(upper)) {
            set.set(c);
            set.set(upper);
        }
    }
    return set;
}

// Unlike spaces(), "space" runs from tab to carriage return and so also takes the vertical tab. An
// unknown name gives none, which byte_class turns into a failed compile.
std::optional<ByteSet> posix_class(const std::string& name) {
    if (name == "alnum") return range('0', '9') | range('A', 'Z') | range('a', 'z');
    if (name == "alpha") return range('A', 'Z') | range('a', 'z');
    if (name == "ascii") return range(0, 0x7F);
    if (name == "blank") return range(' ', ' ') | range('\t', '\t');
    if (name == "cntrl") return range(0, 0x1F) | range(0x7F, 0x7F);
    if (name == "digit") return digits();
    if (name == "graph") return range('!', '~');
    if (name == "lower") return range('a', 'z');
    if (name == "print") return range(' ', '~');
    if (name == "punct") return range('!', '/') | range(':', '@') | range('[', '`') | range('{', '~');
    if (name == "space") return range('\t', '\r') | range(' ', ' ');
    if (name == "upper") return range('A', 'Z');
    if (name == "word") return word();
    if (name == "xdigit") return range('0', '9') | range('A', 'F') | range('a', 'f');
    return std::nullopt;
}

// A recursive descent over the pattern. `at` is the only cursor, and every method leaves it just
// past what it consumed.
class Parser {
public:
    explicit Parser(std::string_view pattern) : text(pattern) {}

    // Alternation at depth 0 stops only at the end or at ")", so anything left over must begin
    // with a ")" that no group opened.
    Node parse() {
        Node tree = alternation(0);
        if (at != text.size()) throw Failed{};  // an unmatched ")"
        return tree;
    }

private:
    std::string_view text;
    size_t at = 0;
    bool fold = false;  // case-insensitive, from "(?i)" to the end of the enclosing group

    bool more() const { return at < text.size(); }
    char peek() const { return text[at]; }

    // Only group() raises the depth, so nesting beyond DEEPEST_NESTING fails before the recursion
    // can grow. A single branch is returned bare, so "ab" stays a CONCAT rather than becoming an
    // ALTERNATE of one.
    Node alternation(int depth) {
        if (depth > NamePattern::DEEPEST_NESTING) throw Failed{};
        Node node;
        node.kind = Node::ALTERNATE;
        node.children.push_back(concatenation(depth));
        while (more() && peek() == '|') {
            at++;
            node.children.push_back(concatenation(depth));
        }
        if (node.children.size() == 1) return std::move(node.children.front());
        return node;
    }

    // An empty branch yields a CONCAT with no children, which emits no steps and so matches the
    // empty text; "a|" therefore matches everywhere.
    Node concatenation(int depth) {
        Node node;
        node.kind = Node::CONCAT;
        while (more() && peek() != '|' && peek() != ')') {
            std::optional<Node> atom = this->atom(depth);
            if (!atom) continue;  // a flag group: it changed `fold` only
            node.children.push_back(repeated(std::move(*atom)));
        }
        return node;
    }

    // "{n}", "{n,}" or "{n,m}" at `at`: moves past it and gives (n, m), m -1 for none.
    // Anything else is no repeat (then "{" is a literal) and leaves `at` alone.
    std::optional<std::pair<int, int>> counted_repeat() {
        // `i` starts just past the "{". Traces: "{2,5}" gives (2, 5), "{3,}" gives (3, -1), while
        // "{,3}" and "{2" give none, and the brace is then read as a literal.
        size_t i = at + 1;
        auto number = [&]() -> std::optional<int> {
            size_t start = i;
            long value = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                value = value * 10 + (text[i] - '0');
                // An overlong count fails the whole compile here instead of falling back to a
                // literal brace.
                if (value > NamePattern::LARGEST_REPEAT) throw Failed{};
                i++;
            }
            if (i == start) return std::nullopt;
            return static_cast<int>(value);
        };
        std::optional<int> low = number();
        if (!low) return std::nullopt;
        int high = *low;
        if (i < text.size() && text[i] == ',') {
            i++;
            std::optional<int> given = number();
            high = given ? *given : -1;
        }
        if (i >= text.size() || text[i] != '}') return std::nullopt;
        // "{5,2}" is refused, whereas "{2,2}" is allowed and means exactly two.
        if (high != -1 && high < *low) throw Failed{};
        at = i + 1;
        return std::make_pair(*low, high);
    }

    // Each pass wraps the atom in one more REPEAT, so the flag catches a second quantifier. A "{"
    // that is not a valid count ends the loop and is left for the next atom, where it is read as a
    // literal.
    Node repeated(Node atom) {
        bool repeated_once = false;
        while (more()) {
            int min, max;
            char c = peek();
            if (c == '*') {
                min = 0, max = -1, at++;
            } else if (c == '+') {
                min = 1, max = -1, at++;
            } else if (c == '?') {
                min = 0, max = 1, at++;
            } else if (c == '{') {
                std::optional<std::pair<int, int>> counts = counted_repeat();
                if (!counts) break;
                std::tie(min, max) = *counts;
            } else {
                break;
            }
            if (repeated_once) throw Failed{};  // "a**" and the like
            repeated_once = true;
            if (more() && peek() == '?') at++;  // lazy: the same texts match
            Node node;
            node.kind = Node::REPEAT;
            node.min = min;
            node.max = max;
            node.children.push_back(std::move(atom));
            atom = std::move(node);
        }
        return atom;
    }

    // Folding is baked in when the node is made, so the `fold` value in force where the atom
    // appears is the one that counts.
    Node bytes_node(ByteSet set) {
        Node node;
        node.kind = Node::BYTES;
        node.bytes = fold ? folded(set) : set;
        return node;
    }

    // None for a group that only sets flags.
    std::optional<Node> atom(int depth) {
        // Consumes one character before dispatching; the cases that need the cursor elsewhere move
        // it back themselves.
        char c = text[at++];
        switch (c) {
            case '(': return group(depth);
            case '[': return bytes_node(byte_class());
            // Every byte except newline: 255 of them.
            case '.': {
                ByteSet any;
                any.set();
                any.reset('\n');
                return bytes_node(any);
            }
            case '^': {
                Node node;
                node.kind = Node::TEXT_START;
                return node;
            }
            case '$': {
                Node node;
                node.kind = Node::TEXT_END;
                return node;
            }
            case '*':
            case '+':
            case '?':
                throw Failed{};  // a repeat of nothing
            case '{': {
                // Steps back so counted_repeat sees the brace. A valid count with nothing before
                // it, as in "{2}", is an error, while "{a" is a literal brace followed by "a".
                at--;
                if (counted_repeat()) throw Failed{};
                at++;
                return bytes_node(ByteSet().set('{'));
            }
            case '\\': return escape();
            default: return bytes_node(ByteSet().set(static_cast<unsigned char>(c)));
        }
    }

    // `fold` is saved on entry and restored only when this group's ")" is read, so "(?i)" inside a
    // group lasts until that group closes. At the top level it lasts to the end of the pattern.
    std::optional<Node> group(int depth) {
        bool outer_fold = fold;
        if (more() && peek() == '?') {
            at++;
            if (more() && (peek() == 'P' || peek() == '<')) {
                // A named group: "(?P<name>" or "(?<name>"; the name is only checked.
                if (peek() == 'P') at++;
                if (!more() || peek() != '<') throw Failed{};
                size_t close = text.find('>', at);
                if (close == std::string_view::npos || close == at + 1) throw Failed{};
                for (size_t i = at + 1; i < close; i++)
                    if (!std::isalnum(static_cast<unsigned char>(text[i])) && text[i] != '_') throw Failed{};
                at = close + 1;
            } else {
                // Flags: only "i" (case-insensitive), optionally cleared after "-".
                bool value = true, any = false;
                while (more() && peek() != ')' && peek() != ':') {
                    char flag = text[at++];
                    if (flag == '-' && value) {
                        value = false;
                    } else if (flag == 'i') {
                        fold = value;
                        any = true;
                    } else {
                        throw Failed{};
                    }
                }
                if (!more()) throw Failed{};
                if (peek() == ')') {
                    if (!any) throw Failed{};
                    at++;
                    return std::nullopt;  // "(?i)": holds to the end of the enclosing group
                }
                at++;  // ":"
            }
        }
        // The group's body is parsed with fold already set by "(?i:", and the group adds no node
        // of its own.
        Node inside = alternation(depth + 1);
        if (!more() || peek() != ')') throw Failed{};
        at++;
        fold = outer_fold;
        return inside;
    }

    // A "\" escape outside a class, after the backslash.
    Node escape() {
        if (!more()) throw Failed{};
        char c = text[at];
        if (c == 'A' || c == 'z') {
            at++;
            Node node;
            node.kind = c == 'A' ? Node::TEXT_START : Node::TEXT_END;
            return node;
        }
        return bytes_node(escaped_set());
    }

    // The bytes that an escape stands for, inside or outside a class; `at` is on the
    // character after the backslash.
    ByteSet escaped_set() {
        if (!more()) throw Failed{};
        unsigned char c = static_cast<unsigned char>(text[at++]);
        switch (c) {
            case 'd': return digits();
            case 'D': return ~digits();
            case 'w': return word();
            case 'W': return ~word();
            case 's': return spaces();
            case 'S': return ~spaces();
            case 't': return ByteSet().set('\t');
            case 'n': return ByteSet().set('\n');
            case 'r': return ByteSet().set('\r');
            case 'f': return ByteSet().set('\f');
            case 'v': return ByteSet().set('\v');
            case 'a': return ByteSet().set('\a');
            case 'x': {
                if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
                    !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
                    throw Failed{};
                // Two hex digits give a value from 0 to 255: "\x41" sets the single byte 0x41.
                unsigned value = static_cast<unsigned>(std::stoul(std::string(text.substr(at, 2)), nullptr, 16));
                at += 2;
                return ByteSet().set(value);
            }
            default:
                // Punctuation stands for itself; letters and digits without a meaning
                // (back references, "\b", "\Q") don't compile.
                if (c < 0x80 && std::ispunct(c)) return ByteSet().set(c);
                throw Failed{};
        }
    }

    // One member of a class: a single byte (for ranges) or a set.
    struct Member {
        ByteSet set;
        std::optional<unsigned char> single;
    };

    // `single` is what a range endpoint needs. The \d, \w and \s families have none, so "[\d-z]"
    // fails, while other escapes give a one-byte set whose byte becomes `single`.
    Member class_member() {
        unsigned char c = static_cast<unsigned char>(text[at++]);
        if (c != '\\') return {ByteSet().set(c), c};
        size_t before = at;
        ByteSet set = escaped_set();
        // `before` still points at the letter after the backslash, because escaped_set has already
        // moved `at` past it.
        char kind = text[before];
        bool is_single = !(kind == 'd' || kind == 'D' || kind == 'w' || kind == 'W' || kind == 's' || kind == 'S');
        if (!is_single) return {set, std::nullopt};
        for (unsigned b = 0; b < 256; b++)
            if (set.test(b)) return {set, static_cast<unsigned char>(b)};
        throw Failed{};
    }

    // After the "[".
    ByteSet byte_class() {
        bool negated = more() && peek() == '^';
        if (negated) at++;
        ByteSet set;
        bool first = true;
        while (true) {
            if (!more()) throw Failed{};
            if (peek() == ']' && !first) {
                at++;
                break;
            }
            first = false;
            if (text.substr(at, 2) == "[:") {
                size_t close = text.find(":]", at + 2);
                if (close == std::string_view::npos) throw Failed{};
                std::string name(text.substr(at + 2, close - at - 2));
                bool negated_name = !name.empty() && name[0] == '^';
                if (negated_name) name.erase(0, 1);
                std::optional<ByteSet> members = posix_class(name);
                if (!members) throw Failed{};
                set |= negated_name ? ~*members : *members;
                at = close + 2;
                continue;
            }
            Member low = class_member();
            // A "-" just before "]" is not a range: "[a-]" adds 'a' here, then reads the "-" as a
            // literal on the next pass.
            if (more() && peek() == '-' && at + 1 < text.size() && text[at + 1] != ']') {
                at++;
                Member high = class_member();
                // "[z-a]" is refused, as is a range with a class escape at either end.
                if (!low.single || !high.single || *high.single < *low.single) throw Failed{};
                set |= range(*low.single, *high.single);
            } else {
                set |= low.set;
            }
        }
        // Folding comes before negation, so under "(?i)" the class "[^a]" excludes both 'a' and
        // 'A'.
        if (fold) set = folded(set);
        return negated ? ~set : set;
    }
};

// Value-initialised, so the fields left unset, such as `bytes`, start at zero.
NamePattern::Step make_step(NamePattern::Op op, size_t next = 0, size_t other = 0) {
    NamePattern::Step step{};
    step.op = op;
    step.next = next;
    step.other = other;
    return step;
}

// A Thompson construction. Steps are laid out in order, `next` usually pointing at the following
// step; SPLIT goes on to both `next` and `other`, and JUMP goes only to `next`.
class Compiler {
public:
    explicit Compiler(size_t largest) : largest(largest) {}
    std::vector<NamePattern::Step> program;

    void emit(const Node& node) {
        switch (node.kind) {
            case Node::EMPTY: break;
            case Node::BYTES: {
                NamePattern::Step step = make_step(NamePattern::Op::BYTES);
                step.bytes = node.bytes;
                step.next = program.size() + 1;
                push(step);
                break;
            }
            case Node::TEXT_START:
            case Node::TEXT_END:
                push(make_step(node.kind == Node::TEXT_START ? NamePattern::Op::TEXT_START : NamePattern::Op::TEXT_END,
                      program.size() + 1));
                break;
            case Node::CONCAT:
                for (const Node& child : node.children) emit(child);
                break;
            // Trace of "a|b|c": 0 SPLIT(1, 3), 1 a, 2 JUMP 7, 3 SPLIT(4, 6), 4 b, 5 JUMP 7, 6 c.
            // The last branch needs no SPLIT or JUMP, and every JUMP is patched to the end once
            // that position is known.
            case Node::ALTERNATE: {
                std::vector<size_t> jumps;
                for (size_t i = 0; i < node.children.size(); i++) {
                    if (i + 1 == node.children.size()) {
                        emit(node.children[i]);
                        break;
                    }
                    size_t split = push(make_step(NamePattern::Op::SPLIT, program.size() + 1));
                    emit(node.children[i]);
                    jumps.push_back(push(make_step(NamePattern::Op::JUMP)));
                    program[split].other = program.size();
                }
                for (size_t jump : jumps) program[jump].next = program.size();
                break;
            }
            case Node::REPEAT: repeat(node.children.front(), node.min, node.max); break;
        }
    }

private:
    size_t largest;  // states allowed, the final MATCH not counted

    // Refuses a step once `largest` is reached; compile then appends MATCH with push_back, keeping
    // it outside the cap.
    size_t push(NamePattern::Step step) {
        if (program.size() >= largest) throw Failed{};
        program.push_back(step);
        return program.size() - 1;
    }

    // Counted repeats copy the body, so nested counts multiply the program size, and push stops
    // that. Trace of "a{2,4}": 0 a, 1 a, 2 SPLIT(3, 6), 3 a, 4 SPLIT(5, 6), 5 a. Skipping one
    // optional copy therefore skips all the later ones too.
    void repeat(const Node& item, int min, int max) {
        if (max == -1) {
            if (min == 0) {
                // loop: SPLIT(body, out); body; JUMP loop
                size_t loop = push(make_step(NamePattern::Op::SPLIT, program.size() + 1));
                emit(item);
                push(make_step(NamePattern::Op::JUMP, loop));
                program[loop].other = program.size();
                return;
            }
            // "a{3,}" gives 0 a, 1 a, 2 a, 3 SPLIT(2, 4): the third copy loops back to itself.
            // "a{0}" emits nothing at all.
            for (int i = 0; i < min - 1; i++) emit(item);
            // The last required copy loops back to itself.
            size_t body = program.size();
            emit(item);
            push(make_step(NamePattern::Op::SPLIT, body, program.size() + 1));
            return;
        }
        for (int i = 0; i < min; i++) emit(item);
        std::vector<size_t> skips;
        for (int i = min; i < max; i++) {
            skips.push_back(push(make_step(NamePattern::Op::SPLIT, program.size() + 1)));
            emit(item);
        }
        for (size_t skip : skips) program[skip].other = program.size();
    }
};

// The states of the automaton that are live at one position of the text; each at most
// once, in the order they were reached.
class StateSet {
public:
    explicit StateSet(size_t size) : index(size, 0) {}
    bool contains(size_t state) const {
        size_t i = index[state];
        return i < members.size() && members[i] == state;
    }
    void add(size_t state) {
        index[state] = members.size();
        members.push_back(state);
    }
    void clear() { members.clear(); }
    const std::vector<size_t>& list() const { return members; }

private:
    // A sparse set: `index` entries may be stale, and contains checks them against `members`, so
    // clear() empties the set without touching `index`.
    std::vector<size_t> index;
    std::vector<size_t> members;
};

}  // namespace

// The length check comes first, so an overlong pattern is never parsed. A zero budget is rejected
// after parsing, and any budget is capped by LARGEST_PROGRAM: 10 allows 9 steps plus MATCH.
std::optional<NamePattern> NamePattern::compile(std::string_view pattern, size_t largest_program) {
    if (pattern.size() > LONGEST_PATTERN) return std::nullopt;
    try {
        Node tree = Parser(pattern).parse();
        // One state is kept for the final MATCH.
        if (largest_program == 0) return std::nullopt;
        Compiler compiler(std::min(largest_program, LARGEST_PROGRAM) - 1);
        compiler.emit(tree);
        compiler.program.push_back(make_step(Op::MATCH));
        return NamePattern(std::move(compiler.program));
    } catch (const Failed&) {
        return std::nullopt;
    }
}

// Runs the automaton over every position at once, so time grows with text length times program
// size and never backtracks. The answer is only whether some match exists anywhere in the text.
bool NamePattern::search(std::string_view text) const {
    StateSet current(program.size()), next(program.size());
    std::vector<size_t> pending;
    // Adds `start` and every state reachable from it without taking a byte; true when
    // that reaches the end of the pattern.
    auto follow = [&](StateSet& set, size_t start, size_t position) {
        pending.assign(1, start);
        while (!pending.empty()) {
            size_t state = pending.back();
            pending.pop_back();
            // The membership check also breaks loops that take no byte, such as the SPLIT-JUMP
            // cycle of "()*".
            if (set.contains(state)) continue;
            set.add(state);
            const Step& step = program[state];
            switch (step.op) {
                // Reaching MATCH ends the search at once, even in the middle of the text, because
                // any match anywhere is enough.
                case Op::MATCH: return true;
                case Op::JUMP: pending.push_back(step.next); break;
                case Op::SPLIT:
                    pending.push_back(step.other);
                    pending.push_back(step.next);
                    break;
                case Op::TEXT_START:
                    // The anchors only test for the start and the end of the whole text; a newline
                    // does not count as either.
                    if (position == 0) pending.push_back(step.next);
                    break;
                case Op::TEXT_END:
                    if (position == text.size()) pending.push_back(step.next);
                    break;
                case Op::BYTES: break;
            }
        }
        return false;
    };
    for (size_t position = 0;; position++) {
        // A match may begin at every position.
        if (follow(current, 0, position)) return true;
        if (position == text.size()) return false;
        unsigned char byte = static_cast<unsigned char>(text[position]);
        next.clear();
        // Only BYTES states take a byte. Their successors are followed at the next position, and a
        // MATCH found there ends the search early.
        for (size_t state : current.list()) {
            const Step& step = program[state];
            if (step.op == Op::BYTES && step.bytes.test(byte) && follow(next, step.next, position + 1)) return true;
        }
        // After the swap, the old `current` set becomes `next` and is cleared on the following
        // pass.
        std::swap(current, next);
    }
}

}  // namespace Torka::Containers
