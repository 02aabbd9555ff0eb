#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// Text and byte helpers shared by every subsystem. Byte arrays are std::string.

// The bytes as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string text_of(std::string_view bytes);
// Position of `value` at or after `from`, or -1.
long index_of_byte(std::string_view bytes, char value, size_t from = 0);
// Position of the last occurrence of `marker`, or -1.
long last_index_of(std::string_view bytes, std::string_view marker);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string strip(std::string_view text);
std::string lowercase(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);  // keeps empty parts
// The words between runs of white space; none for blank text.
std::vector<std::string> split_words(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// A whole integer with automatic base (strtoll base 0: "0x" hex, leading "0" octal,
// else decimal; surrounding white space is not accepted; nothing may follow).
std::optional<int64_t> parse_whole_integer(std::string_view text);
// The same, limited to the signed 32-bit range.
std::optional<int32_t> parse_whole_int32(std::string_view text);
// strtol base-10 semantics: leading digits count, the rest is ignored; no digits reads 0.
long leading_integer(std::string_view text);

// Whole file contents, or none when the file can't be read.
std::optional<std::string> read_text_file(const std::string& path);

// URI escaping: unescape returns none when an escape is invalid.
std::optional<std::string> uri_unescape(std::string_view text);
// Escapes everything but unreserved characters and those in `allowed`.
std::string uri_escape(std::string_view text, std::string_view allowed = "");

std::string hex_lower(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // standard alphabet, padding optional
std::optional<std::string> base64url_decode(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// `count` random bytes from the kernel's generator.
std::string random_bytes(size_t count);
std::string random_hex(size_t bytes);

}  // namespace Torka::Containers
