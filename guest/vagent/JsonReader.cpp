// JsonReader.cpp
#include "JsonReader.h"

#include "AgentProtocol.h"

#include <cstdint>

namespace Torka::Containers {
namespace {

// Encodes a code point as UTF-8 in one to four bytes. Its callers pass only values that escape()
// has already checked, so no surrogates and nothing past U+10FFFF arrives here. For example,
// U+00E9 takes the two-byte branch: 0xC0|0x03 gives 0xC3 and 0x80|0x29 gives 0xA9.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One pass over the text. `current` holds the member names from the top-level object
// down to the value being read, kept only while they lead toward a wanted path.
class Reader {
public:
    // `wanted` is held by reference and filled in during the pass, so the Reader must not outlive
    // it or the text.
    Reader(std::string_view text, std::vector<JsonMember>& wanted, size_t max_depth)
        : text_(text), wanted_(wanted), max_depth_(max_depth) {}

    // The top-level value counts as on a wanted path only when some path is asked for. Anything
    // other than white space after that value makes the whole document fail.
    bool read_document() {
        skip_spaces();
        if (!value(0, !wanted_.empty())) return false;
        skip_spaces();
        return at_ == text_.size();
    }

private:
    bool more() const { return at_ < text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }

    void skip_spaces() {
        while (more() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) at_++;
    }

    // `depth` counts the objects and arrays open around the value, and a container opened at depth
    // max_depth_ fails, so a max_depth of 0 takes only scalars. Arrays pass on_path false to their
    // elements, so no member inside an array is ever found.
    bool value(size_t depth, bool on_path) {
        if (!more()) return false;
        switch (text_[at_]) {
            case '{': return depth < max_depth_ && object(depth + 1, on_path);
            case '[': return depth < max_depth_ && array(depth + 1);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // How `current` stands to the wanted paths: equal to one, and/or a proper prefix of one.
    void compare_path(bool& is_wanted, bool& leads_on) const {
        // A wanted path shorter than `current` can never match. For example, with current {"a"},
        // the wanted path {"a","b"} sets leads_on and {"a"} sets is_wanted; both flags can be set
        // at once when two wanted paths share a prefix.
        is_wanted = leads_on = false;
        for (const auto& member : wanted_) {
            if (member.path.size() < current_.size()) continue;
            bool prefix = true;
            for (size_t i = 0; i < current_.size() && prefix; i++) prefix = member.path[i] == current_[i];
            if (!prefix) continue;
            if (member.path.size() == current_.size()) is_wanted = true;
            else leads_on = true;
        }
    }

    // Runs after the value at `current` was read whole, with its span [begin, end). Every
    // occurrence raises count, but only the first sets the span, kind and text. The kind comes
    // from the value's first byte, the same byte value() dispatched on.
    void record(size_t begin, size_t end) {
        for (auto& member : wanted_) {
            if (member.path != current_) continue;
            if (member.count++ > 0) continue;
            member.begin = begin;
            member.end = end;
            switch (text_[begin]) {
                case '{': member.kind = JsonKind::OBJECT; break;
                case '[': member.kind = JsonKind::ARRAY; break;
                case '"': member.kind = JsonKind::STRING; break;
                case 't': case 'f': case 'n': member.kind = JsonKind::LITERAL; break;
                default: member.kind = JsonKind::NUMBER; break;
            }
            if (member.kind == JsonKind::STRING) {
                // The span was checked whole just now: decoding it again can't fail.
                size_t resume = at_;
                at_ = begin;
                // Appends to member.text, which find_json_members cleared; only a path's first
                // occurrence reaches this line.
                string(&member.text);
                at_ = resume;
            }
        }
    }

    // `on_path` says whether this object's members may lie on a wanted path. Only then are names
    // decoded and pushed on current_, so objects off every path cost no name copies.
    bool object(size_t depth, bool on_path) {
        at_++;  // the '{'
        skip_spaces();
        if (more() && text_[at_] == '}') {
            at_++;
            return true;
        }
        std::string name;
        while (true) {
            if (!more() || text_[at_] != '"') return false;
            name.clear();
            if (!string(on_path ? &name : nullptr)) return false;
            skip_spaces();
            if (!more() || text_[at_] != ':') return false;
            at_++;
            skip_spaces();
            bool is_wanted = false, leads_on = false;
            if (on_path) {
                current_.push_back(name);
                compare_path(is_wanted, leads_on);
            }
            size_t begin = at_;
            // The value keeps tracking paths only when `current` is a proper prefix of a wanted
            // path. A value that is wanted but leads no further is read without tracking.
            bool read = value(depth, leads_on);
            if (read && is_wanted) record(begin, at_);
            // The pop comes before the error return, so current_ always holds exactly the names of
            // the open members.
            if (on_path) current_.pop_back();
            if (!read) return false;
            skip_spaces();
            if (!more()) return false;
            // A '}' is accepted here only right after a value. After a comma the loop demands a
            // quote, so "{"a":1,}" fails.
            if (text_[at_] == '}') {
                at_++;
                return true;
            }
            if (text_[at_] != ',') return false;
            at_++;
            skip_spaces();
        }
    }

    // The array gets a depth already raised by value(), and its elements never carry a path.
    bool array(size_t depth) {
        at_++;  // the '['
        skip_spaces();
        if (more() && text_[at_] == ']') {
            at_++;
            return true;
        }
        while (true) {
            if (!value(depth, false)) return false;
            skip_spaces();
            if (!more()) return false;
            if (text_[at_] == ']') {
                at_++;
                return true;
            }
            if (text_[at_] != ',') return false;
            at_++;
            skip_spaces();
        }
    }

    // Four hex digits after "\u"; -1 when they aren't.
    long four_hex() {
        // at_ never passes the text's size, so this subtraction cannot wrap.
        if (text_.size() - at_ < 4) return -1;
        long code = 0;
        for (int i = 0; i < 4; i++) {
            int digit = hex_value(text_[at_ + i]);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        at_ += 4;
        return code;
    }

    // Entered with at_ on the backslash. With out null, the escape is only checked and nothing is
    // written.
    bool escape(std::string* out) {
        at_++;  // the backslash
        if (!more()) return false;
        char c = text_[at_++];
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (c != 'u') {
            if (out) *out += plain;
            return true;
        }
        long code = four_hex();
        if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate is only whole with the low one right after it.
            if (text_.size() - at_ < 2 || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
            at_ += 2;
            long low = four_hex();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, static_cast<uint32_t>(code));
        return true;
    }

    // One UTF-8 sequence of two to four bytes, without overlong forms, surrogates or
    // code points past U+10FFFF.
    bool utf8_sequence(std::string* out) {
        // Lead bytes 0x80–0xC1 and those above 0xF4 fail: this rejects stray continuation bytes,
        // overlong two-byte forms and code points past U+10FFFF.
        unsigned char lead = peek();
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // Narrowing the second byte's range does the rest. E0 needs at least A0 (no overlong
            // three-byte forms), ED allows at most 9F (no U+D800–U+DFFF), F0 needs at least 90 (no
            // overlong four-byte forms), and F4 allows at most 8F (nothing past U+10FFFF).
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (text_.size() - at_ < length) return false;
        for (size_t i = 1; i < length; i++) {
            auto byte = static_cast<unsigned char>(text_[at_ + i]);
            if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF)) return false;
        }
        if (out) out->append(text_.substr(at_, length));
        at_ += length;
        return true;
    }

    // A string starting at the quote; its decoded text goes to `out` when given.
    bool string(std::string* out) {
        // A raw byte below 0x20 fails, so a newline inside a string must be written as \n.
        // Reaching the end of the text without a closing quote also fails.
        at_++;  // the opening quote
        while (more()) {
            unsigned char c = peek();
            if (c == '"') {
                at_++;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                if (out) *out += static_cast<char>(c);
                at_++;
            } else if (!utf8_sequence(out)) {
                return false;
            }
        }
        return false;
    }

    bool digits() {
        size_t start = at_;
        while (more() && text_[at_] >= '0' && text_[at_] <= '9') at_++;
        return at_ > start;
    }

    // Follows JSON's number grammar: an optional minus, then either 0 alone or a nonzero digit
    // followed by digits, then an optional fraction and exponent that each need at least one
    // digit. "+1", ".5" and "1." fail. "01" reads just the 0 and leaves the "1", which the caller
    // then rejects.
    bool number() {
        if (more() && text_[at_] == '-') at_++;
        if (!more()) return false;
        if (text_[at_] == '0') at_++;
        else if (text_[at_] < '1' || text_[at_] > '9' || !digits()) return false;
        if (more() && text_[at_] == '.') {
            at_++;
            if (!digits()) return false;
        }
        if (more() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            at_++;
            if (more() && (text_[at_] == '+' || text_[at_] == '-')) at_++;
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the text, so a word cut off at the end compares unequal
        // instead of throwing.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    std::string_view text_;
    std::vector<JsonMember>& wanted_;
    size_t max_depth_;
    size_t at_ = 0;
    std::vector<std::string> current_;
};

}  // namespace

// Every finding is reset first, so nothing from an earlier call survives.
bool find_json_members(std::string_view text, std::vector<JsonMember>& wanted, size_t max_depth) {
    for (auto& member : wanted) {
        member.count = member.begin = member.end = 0;
        member.kind = JsonKind::LITERAL;
        member.text.clear();
    }
    return Reader(text, wanted, max_depth).read_document();
}

std::optional<long long> find_json_integer(std::string_view text, const std::vector<std::string>& path,
                                           long long least, long long most) {
    std::vector<JsonMember> wanted(1);
    wanted[0].path = path;
    // A missing path, a path found twice, or a value that is not a number all give none.
    if (!find_json_members(text, wanted) || wanted[0].count != 1 || wanted[0].kind != JsonKind::NUMBER)
        return std::nullopt;
    std::string_view number = text.substr(wanted[0].begin, wanted[0].end - wanted[0].begin);
    bool negative = number.front() == '-';
    if (negative) number.remove_prefix(1);
    // Past 19 digits a value overflows, and is beyond any bound the callers give anyway.
    if (number.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : number) {
        // The span is a full JSON number, so the only characters that can stop the loop here are
        // '.', 'e', 'E', '+' and '-'.
        if (c < '0' || c > '9') return std::nullopt;  // a fraction or an exponent
        value = value * 10 + (c - '0');
    }
    // For example, "-42" with bounds [0, 100] has its minus stripped, reads as 42, is negated to
    // -42, and falls below `least`, so the result is none.
    if (negative) value = -value;
    if (value < least || value > most) return std::nullopt;
    return value;
}

}  // namespace Torka::Containers
