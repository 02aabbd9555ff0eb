/*
 * Shared helpers for request handling: filter lookup and checking, random ids, the API's time
 * formats and parsers, and label filters. The time functions build on one another: parse() tries
 * parse_number() and then the RFC 3339 reader, cutoff() adds relative durations on top of parse(),
 * and created() applies cutoff() to a prune limit. Times are int64 microseconds, and the parsers
 * and cutoff() return either a value inside [MIN_US, MAX_US] or none.
 */
#include "base/DockerObjects.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <locale.h>
#include <random>
#include <stdexcept>
#include <thread>

namespace Torka::Containers {

std::optional<std::vector<std::string>> filter_list(const Filters& filters, const std::string& name) {
    auto found = filters.find(name);
    if (found == filters.end()) return std::nullopt;
    return found->second;
}

void check_filters(const Filters& filters, const std::vector<std::string>& allowed) {
    for (auto& [name, values] : filters) {
        (void)values;
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            throw DockerError(DockerError::BAD_REQUEST, "invalid filter '" + name + "'");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// DockerId

namespace DockerId {

// The fallback generator: one per thread, so no lock is needed, each seeded differently.
static std::string pseudo_random_bytes(size_t count) {
    // Seeded once per thread on first use, mixing the device, both clocks and the thread id, so
    // threads started together still differ.
    thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seed{static_cast<uint64_t>(device()), static_cast<uint64_t>(real_time_us()),
                           static_cast<uint64_t>(monotonic_us()),
                           static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
        return std::mt19937_64(seed);
    }());
    std::string bytes(count, '\0');
    // Keeps the low byte of each 64-bit draw.
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string make() {
    std::string bytes;
    try {
        bytes = random_bytes(32);
    } catch (const std::runtime_error&) {
        bytes = pseudo_random_bytes(32);
    }
    return hex_lower(bytes);
}

bool is_id(std::string_view text) {
    if (text.size() != LENGTH) return false;
    // Uppercase hex is refused, so a 64-character text with capital letters is not an id.
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, SHORT_LENGTH)); }

}  // namespace DockerId

// ---------------------------------------------------------------------------------------------------------------
// DockerTime

namespace DockerTime {

// 0001-01-01T00:00:00Z in Unix seconds, the first second of the range.
static constexpr int64_t MIN_SECONDS = -62135596800LL;
static constexpr int64_t END_SECONDS = 253402300800LL;  // 10000-01-01T00:00:00Z, just past the range

// The UTC calendar fields of a time and its microseconds within the second (0..999999).
static void split_time(int64_t date_us, std::tm& parts, int64_t& micros) {
    // Division truncates toward zero, so negative times are corrected: -1 us becomes second -1
    // with 999999 micros.
    int64_t seconds = date_us / 1000000;
    micros = date_us % 1000000;
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    gmtime_r(&t, &parts);
}

std::string text(int64_t date_us) { return api_time(date_us); }

std::string nanos(int64_t date_us) {
    std::tm parts{};
    int64_t micros;
    split_time(date_us, parts, micros);
    char buffer[64];
    // Microseconds times 1000 fill the nine digits, so the last three are always 000.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(micros * 1000));
    return buffer;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `at`, advancing it.
static bool read_digits(std::string_view text, size_t& at, size_t count, int& value) {
    // Requires at <= text.size(); the unsigned subtraction then keeps a short tail from being read
    // past its end.
    if (text.size() - at < count) return false;
    value = 0;
    for (size_t i = 0; i < count; i++) {
        char c = text[at + i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

static bool read_char(std::string_view text, size_t& at, std::string_view choices) {
    if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
    at++;
    return true;
}

// YYYY-MM-DD[Tt]hh:mm:ss[.fraction](Z|z|[+-]hh[:]mm), nothing before or after.
static std::optional<int64_t> parse_rfc3339(std::string_view text) {
    size_t at = 0;
    int year, month, day, hour, minute, second;
    // Each field must have exactly its width, so "2024-1-2..." is refused; value ranges are
    // checked only after the whole text is read.
    if (!read_digits(text, at, 4, year) || !read_char(text, at, "-") || !read_digits(text, at, 2, month) ||
        !read_char(text, at, "-") || !read_digits(text, at, 2, day) || !read_char(text, at, "Tt") ||
        !read_digits(text, at, 2, hour) || !read_char(text, at, ":") || !read_digits(text, at, 2, minute) ||
        !read_char(text, at, ":") || !read_digits(text, at, 2, second))
        return std::nullopt;
    int64_t micros = 0;
    if (read_char(text, at, ".")) {
        size_t digits = 0;
        while (at < text.size() && is_digit(text[at])) {
            // Digits past the sixth are consumed but dropped, truncating to microseconds; fewer
            // than six are scaled up below, so ".5" gives 500000.
            if (digits < 6) micros = micros * 10 + (text[at] - '0');
            digits++;
            at++;
        }
        if (digits == 0) return std::nullopt;
        for (size_t d = digits; d < 6; d++) micros *= 10;
    }
    int64_t offset_seconds = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int sign = text[at] == '-' ? -1 : 1;
        at++;
        int offset_hours, offset_minutes;
        if (!read_digits(text, at, 2, offset_hours)) return std::nullopt;
        // The colon is optional: "+0100" and "+01:00" both read as one hour.
        read_char(text, at, ":");
        if (!read_digits(text, at, 2, offset_minutes)) return std::nullopt;
        // "+14:00" still passes, "+14:01" does not.
        if (offset_minutes > 59 || offset_hours * 60 + offset_minutes > 14 * 60) return std::nullopt;
        // Example: "-05:30" gives -19800, which the subtraction below turns into adding 5.5 hours
        // to reach UTC.
        offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    } else if (!read_char(text, at, "Zz")) {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The day is checked against days_in_month(year, month), and second 60 is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_seconds;
    // An offset can carry a date at either end of the calendar out of the range.
    if (seconds < MIN_SECONDS || seconds >= END_SECONDS) return std::nullopt;
    // With seconds inside the range, multiplying by a million stays well inside int64.
    return seconds * 1000000 + micros;
}

std::optional<int64_t> parse(std::string_view text) {
    double seconds;
    // Numbers are tried first, so "1700000000" is Unix seconds; a date fails there at its first
    // '-' and falls through.
    if (parse_number(text, seconds)) return from_seconds(seconds);
    return parse_rfc3339(text);
}

static bool equals_ignoring_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() && lowercase(text) == word;
}

bool parse_number(std::string_view text, double& value) {
    value = 0;
    size_t at = 0;
    bool negative = false;
    // The sign is remembered only for infinity; strtod below reads it again from the full text.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::string_view rest = text.substr(at);
    // The whole rest must be the word, so "+INF" or "infinityx" is refused here and then fails the
    // digit scan.
    if (equals_ignoring_case(rest, "infinity")) {
        value = negative ? -INFINITY : INFINITY;
        return true;
    }
    if (equals_ignoring_case(rest, "nan")) {
        value = NAN;
        return true;
    }
    size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) at++, digits++;
    if (at < text.size() && text[at] == '.') {
        at++;
        while (at < text.size() && is_digit(text[at])) at++, digits++;
    }
    // `digits` counts both sides of the point, so ".5" and "5." pass while "." and "e5" do not.
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        at++;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) at++;
        size_t exponent_digits = 0;
        while (at < text.size() && is_digit(text[at])) at++, exponent_digits++;
        if (exponent_digits == 0) return false;
    }
    if (at != text.size()) return false;
    // The text is now known to be a plain decimal number; read it in the C locale so
    // that the process's locale can't change what "." means. Overflow gives infinity.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(text);
    value = c_locale ? strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
    return true;
}

std::optional<int64_t> from_seconds(double seconds) {
    if (std::isnan(seconds)) return std::nullopt;
    // Infinity lands here or in the next check, and finite values beyond the range clamp the same
    // way.
    if (seconds >= static_cast<double>(END_SECONDS)) return MAX_US;
    if (seconds <= static_cast<double>(MIN_SECONDS)) return MIN_US;
    // Truncates toward zero: 1.5 gives 1500000, -0.0000005 gives 0.
    return static_cast<int64_t>(seconds * 1e6);
}

std::optional<int64_t> cutoff(std::string_view until, int64_t now_us) {
    // Absolute times win, so a bare number is Unix seconds, not a duration.
    if (auto date = parse(until)) return date;
    if (until.empty()) return std::nullopt;
    double unit;
    // Only s, m and h are units; "10d" ends here with none.
    switch (until.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return std::nullopt;
    }
    double amount;
    // The amount may be signed or fractional: "1.5h" is 5400 s, 5.4e9 us back, while "-10m" gives
    // a time in the future.
    if (!parse_number(until.substr(0, until.size() - 1), amount)) return std::nullopt;
    double back_us = amount * unit * 1e6;
    // Only a NaN amount such as "nans" reaches this; infinite amounts clamp below.
    if (std::isnan(back_us)) return std::nullopt;
    // Compared in double first, so huge amounts clamp instead of overflowing the integer
    // subtraction.
    double result = static_cast<double>(now_us) - back_us;
    if (result >= static_cast<double>(MAX_US)) return MAX_US;
    if (result <= static_cast<double>(MIN_US)) return MIN_US;
    // Here |back_us| is below the span of the range, so it fits in 64 bits.
    return now_us - static_cast<int64_t>(back_us);
}

std::optional<int64_t> cutoff(std::string_view until) { return cutoff(until, real_time_us()); }

bool created(int64_t date_us, const std::optional<std::string>& before) {
    if (!before || before->empty()) return true;
    auto limit = cutoff(*before);
    if (!limit) return true;
    return date_us < *limit;
}

}  // namespace DockerTime

// ---------------------------------------------------------------------------------------------------------------
// DockerLabels

namespace DockerLabels {

void split(std::string_view filter, std::string& key, std::optional<std::string>& value) {
    auto equals = filter.find('=');
    if (equals == std::string_view::npos) {
        key = std::string(filter);
        value.reset();
    } else {
        key = std::string(filter.substr(0, equals));
        value = std::string(filter.substr(equals + 1));
    }
}

bool match(const Labels& labels, const std::optional<std::vector<std::string>>& filters) {
    if (!filters) return true;
    for (auto& filter : *filters) {
        std::string key;
        std::optional<std::string> value;
        split(filter, key, value);
        auto found = labels.find(key);
        // The first failing filter returns false, and an empty list matches.
        if (found == labels.end()) return false;
        // Values compare exactly: "a=" requires an empty value, unlike "a", which accepts any
        // value.
        if (value && found->second != *value) return false;
    }
    return true;
}

bool excluded(const Labels& labels, const std::optional<std::vector<std::string>>& filters) {
    // An empty list excludes nothing, although match() would treat it as matching everything.
    if (!filters || filters->empty()) return false;
    return match(labels, filters);
}

}  // namespace DockerLabels

}  // namespace Torka::Containers
