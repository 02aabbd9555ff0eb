// fuzz_glob_match.cpp
// The input is a pattern and a text separated by the first NUL byte (without one, the
// whole input is the pattern and the text is empty). Besides crashes, hangs and deep
// stacks it checks glob_match against a matcher that fills a table over every pattern
// element and text position: slow, but it can't get the "*" rule wrong.
#include "base/Glob.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace Torka::Containers;

namespace {

// One character: its value and its bytes. A byte that starts no valid UTF-8 sequence is
// a character of its own, with a value no code point has.
struct Unit {
    uint32_t value;
    size_t length;
};

Unit unit_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 1) return {c, 1};
    if (length == 0 || i + static_cast<size_t>(length) > s.size()) return {0x110000u + c, 1};
    uint32_t value = c & (0x7F >> length);
    for (int k = 1; k < length; k++) {
        unsigned char next = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((next & 0xC0) != 0x80) return {0x110000u + c, 1};
        value = (value << 6) | (next & 0x3F);
    }
    uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0x110000u + c, 1};
    return {value, static_cast<size_t>(length)};
}

struct Element {
    enum Kind { STAR, ANY, CLASS, LITERAL } kind;
    uint32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;

    Element(Kind of) : kind(of) {}

    bool takes(uint32_t c) const {
        if (kind == ANY) return c != '/';
        if (kind == LITERAL) return c == literal;
        if (c == '/') return false;
        bool found = false;
        for (auto& [low, high] : ranges) found = found || (c >= low && c <= high);
        return found != negated;
    }
};

std::vector<Element> elements_of(std::string_view p) {
    std::vector<Element> elements;
    size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '*') {
            elements.push_back({Element::STAR});
            i++;
            continue;
        }
        if (c == '?') {
            elements.push_back({Element::ANY});
            i++;
            continue;
        }
        if (c == '[') {
            size_t j = i + 1;
            bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
            if (negated) j++;
            size_t first = j;
            if (j < p.size() && p[j] == ']') j++;
            while (j < p.size() && p[j] != ']') j++;
            if (j < p.size()) {
                Element element{Element::CLASS};
                element.negated = negated;
                std::vector<Unit> members;
                for (size_t k = first; k < j;) {
                    members.push_back(unit_at(p.substr(0, j), k));
                    k += members.back().length;
                }
                // Pairs around a "-" that is neither first nor last are ranges.
                for (size_t k = 0; k < members.size(); k++) {
                    if (k + 2 < members.size() && members[k + 1].value == '-') {
                        element.ranges.push_back({members[k].value, members[k + 2].value});
                        k += 2;
                    } else {
                        element.ranges.push_back({members[k].value, members[k].value});
                    }
                }
                elements.push_back(element);
                i = j + 1;
                continue;
            }
        }
        if (c == '\\' && i + 1 < p.size()) i++;
        Unit u = unit_at(p, i);
        Element element{Element::LITERAL};
        element.literal = u.value;
        elements.push_back(element);
        i += u.length;
    }
    return elements;
}

bool table_match(std::string_view pattern, std::string_view text) {
    auto elements = elements_of(pattern);
    std::vector<uint32_t> chars;
    for (size_t i = 0; i < text.size();) {
        Unit u = unit_at(text, i);
        chars.push_back(u.value);
        i += u.length;
    }
    size_t n = elements.size(), m = chars.size();
    // can[i][j]: elements from i match the characters from j.
    std::vector<std::vector<char>> can(n + 1, std::vector<char>(m + 1, 0));
    can[n][m] = 1;
    for (size_t i = n; i-- > 0;) {
        for (size_t j = m + 1; j-- > 0;) {
            const Element& e = elements[i];
            if (e.kind == Element::STAR)
                can[i][j] = can[i + 1][j] || (j < m && chars[j] != '/' && can[i][j + 1]);
            else
                can[i][j] = j < m && e.takes(chars[j]) && can[i + 1][j + 1];
        }
    }
    return can[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nul = input.find('\0');
    std::string_view pattern = input.substr(0, nul);
    std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    bool matched = glob_match(pattern, text);
    if (pattern.size() > GLOB_LONGEST_PATTERN || text.size() > GLOB_LONGEST_TEXT) {
        if (matched) abort();
        return 0;
    }
    if (pattern.size() <= 256 && text.size() <= 256 && matched != table_match(pattern, text)) abort();
    return 0;
}
