#pragma once
#include <cstddef>
#include <string_view>

namespace Torka::Containers {

// Shell-style patterns over slash-separated names (image references), matched against
// the whole text:
//   "*"      any run of characters inside one path component (never a "/")
//   "?"      one character other than "/"
//   "[...]"  one character of a class other than "/": "!" or "^" first negates, "a-z" is
//            a range, a "]" right after the opening (or the negation) belongs to the class,
//            a backslash inside is literal; a "[" without a closing "]" is a plain "["
//   "\c"     the character c itself (a trailing "\" is a plain backslash)
// Everything else is literal. Characters are UTF-8 sequences; a byte that starts no valid
// sequence counts as one character of its own.
//
// The matcher never recurses and never backtracks past the last "*": its time is at most
// proportional to the pattern's length times the text's, and both are capped, so no
// client-given pattern can make it slow or deep.
inline constexpr size_t GLOB_LONGEST_PATTERN = 1024;  // bytes
inline constexpr size_t GLOB_LONGEST_TEXT = 4096;     // bytes

// Whether `pattern` matches all of `text`. False when either is longer than its cap.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace Torka::Containers
