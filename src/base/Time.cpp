/*
 * Clock readings in microseconds, UTC timestamp formatting, a strict ISO 8601 parser and a sleep
 * that survives signals. Formatting splits a microsecond count into UTC calendar fields through
 * split_time. Parsing rebuilds seconds through days_from_civil and subtracts the zone offset.
 */
#include "base/Time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <time.h>

namespace Torka::Containers {

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are truncated to whole microseconds.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t real_time_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

static void split_time(int64_t real_us, tm& parts, int64_t& micros) {
    int64_t seconds = real_us / 1000000;
    micros = real_us % 1000000;
    // Makes the fraction non-negative for times before 1970: -1 µs becomes second -1 with 999999
    // µs, i.e. 1969-12-31T23:59:59.999999.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    time_t t = static_cast<time_t>(seconds);
    gmtime_r(&t, &parts);
}

std::string api_time(int64_t real_us) {
    tm parts{};
    int64_t micros;
    split_time(real_us, parts, micros);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(micros / 1000));
    return text;
}

std::string iso8601(int64_t real_us) {
    tm parts{};
    int64_t micros;
    split_time(real_us, parts, micros);
    char text[64];
    int length = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                          parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string result(text, static_cast<size_t>(length));
    // Trailing zeros are dropped, so 500000 µs prints ".5", and a zero fraction is omitted.
    if (micros) {
        char fraction[16];
        snprintf(fraction, sizeof fraction, "%06d", static_cast<int>(micros));
        std::string digits(fraction);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        result += "." + digits;
    }
    return result + "Z";
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    // Counts years from March so the leap day falls last. 1970-01-01 gives 0, and 2000-03-01 gives
    // 11017.
    year -= month <= 2;
    // Floor division for negative years, so each era is a whole 400-year block.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` indexes the table and must be 1–12; parse_iso8601 checks that before calling.
    return month == 2 && leap ? 29 : days[month - 1];
}

// Exactly `count` decimal digits at `at` (no sign, no white space), advancing `at`.
static bool read_digits(const std::string& text, size_t& at, size_t count, int& value) {
    if (text.size() < at + count) return false;
    value = 0;
    for (size_t i = 0; i < count; i++) {
        char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

static bool read_char(const std::string& text, size_t& at, const char* choices) {
    // Checked because strchr would also match the terminating NUL.
    if (at >= text.size() || text[at] == '\0' || !std::strchr(choices, text[at])) return false;
    at++;
    return true;
}

std::optional<int64_t> parse_iso8601(const std::string& text) {
    size_t i = 0;
    int year, month, day, hour, minute, second;
    if (!read_digits(text, i, 4, year) || !read_char(text, i, "-") || !read_digits(text, i, 2, month) ||
        !read_char(text, i, "-") || !read_digits(text, i, 2, day) || !read_char(text, i, "Tt ") ||
        !read_digits(text, i, 2, hour) || !read_char(text, i, ":") || !read_digits(text, i, 2, minute) ||
        !read_char(text, i, ":") || !read_digits(text, i, 2, second))
        return std::nullopt;
    // A leap second (60) is accepted and lands on the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    int64_t micros = 0;
    if (read_char(text, i, ".,")) {
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits beyond the sixth are dropped and shorter fractions are padded: ".5" gives
            // 500000 µs.
            if (digits < 6) micros = micros * 10 + (text[i] - '0');
            digits++;
            i++;
        }
        if (digits == 0) return std::nullopt;
        for (int d = digits; d < 6; d++) micros *= 10;
    }
    int64_t offset = 0;
    if (read_char(text, i, "Zz")) {
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int sign = text[i] == '-' ? -1 : 1;
        i++;
        int oh = 0, om = 0;
        if (!read_digits(text, i, 2, oh)) return std::nullopt;
        // The colon is optional, so "+0530" and "+05:30" both parse.
        read_char(text, i, ":");
        if (!read_digits(text, i, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // Local time minus offset gives UTC: "+02:00" subtracts 7200 s below.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Any trailing text makes the whole input invalid.
    if (i != text.size()) return std::nullopt;
    int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
    return seconds * 1000000 + micros;
}

void sleep_us(int64_t microseconds) {
    if (microseconds <= 0) return;
    timespec wait{static_cast<time_t>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) * 1000)};
    // nanosleep writes the remaining time back into `wait`, so after a signal only the remainder
    // is slept.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace Torka::Containers
