#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace Torka::Containers {

// Durations inside the engine are microseconds of the monotonic clock.
int64_t monotonic_us();
// Wall-clock time in microseconds since the Unix epoch (UTC).
int64_t real_time_us();

// "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" (UTC, milliseconds) of a wall-clock time.
std::string api_time(int64_t real_us);
// RFC 3339 with nanoseconds trimmed of trailing zeros ("2024-01-02T03:04:05.5Z"); no fraction when 0.
std::string iso8601(int64_t real_us);
// Parses RFC 3339 / ISO 8601 date-times ("...Z", "...+02:00", fraction optional); none when invalid.
std::optional<int64_t> parse_iso8601(const std::string& text);
// The zero time of the API.
inline constexpr const char* ZERO_TIME = "0001-01-01T00:00:00Z";

void sleep_us(int64_t microseconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and the length of a month.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
int days_in_month(int year, int month);

}  // namespace Torka::Containers
