#include "base/Time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <time.h>

namespace Torka::Containers {

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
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
static int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

std::optional<int64_t> parse_iso8601(const std::string& text) {
    int year, month, day, hour, minute, second;
    int consumed = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
               &consumed) != 6)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    size_t i = static_cast<size_t>(consumed);
    int64_t micros = 0;
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        i++;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (digits < 6) micros = micros * 10 + (text[i] - '0');
            digits++;
            i++;
        }
        if (digits == 0) return std::nullopt;
        for (int d = digits; d < 6; d++) micros *= 10;
    }
    int64_t offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        i++;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int sign = text[i] == '-' ? -1 : 1;
        int oh = 0, om = 0, used = 0;
        if (sscanf(text.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &used) != 2 &&
            sscanf(text.c_str() + i + 1, "%2d%2d%n", &oh, &om, &used) != 2)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
        i += 1 + static_cast<size_t>(used);
    } else {
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
    return seconds * 1000000 + micros;
}

void sleep_us(int64_t microseconds) {
    if (microseconds <= 0) return;
    timespec wait{static_cast<time_t>(microseconds / 1000000), static_cast<long>((microseconds % 1000000) * 1000)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace Torka::Containers
