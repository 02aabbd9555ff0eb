#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The filters of a list, prune or events request: each filter name with its
// values in the order the client gave them. Names iterate in byte order.
using Filters = std::map<std::string, std::vector<std::string>>;

// An object's labels (or an event's attributes): key to value.
using Labels = std::map<std::string, std::string>;

// The values of filter `name`, or none when the request has no such filter.
// (An empty list and a missing filter mean different things to some callers.)
std::optional<std::vector<std::string>> filter_list(const Filters& filters, const std::string& name);

// Raises 400 "invalid filter '<name>'" for the first filter name, in byte order,
// that is not one of `allowed`.
void check_filters(const Filters& filters, const std::vector<std::string>& allowed);

// Ids of containers and exec instances: 64 lowercase hexadecimal characters.
namespace DockerId {

inline constexpr size_t LENGTH = 64;
inline constexpr size_t SHORT_LENGTH = 12;

// A new id from 32 bytes of the kernel's generator (a seeded pseudo-random generator
// when that gives none).
std::string make();
// Whether `text` has the form of an id.
bool is_id(std::string_view text);
// The first 12 characters of an id (the whole text when it is shorter).
std::string short_id(std::string_view id);

}  // namespace DockerId

// The API's times. A time is a count of microseconds since the Unix epoch, UTC,
// in the range [MIN_US, MAX_US] (0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z).
namespace DockerTime {

inline constexpr int64_t MIN_US = -62135596800LL * 1000000;
inline constexpr int64_t MAX_US = 253402300799999999LL;

// "2024-01-02T03:04:05.678Z": milliseconds, always three digits. The API's form.
std::string text(int64_t date_us);
// "2024-01-02T03:04:05.678901000Z": nine digits, for log time stamps.
std::string nanos(int64_t date_us);

// A time given by a client: Unix seconds (fraction and exponent allowed, see
// parse_number) or RFC 3339 with a zone ("Z" or an offset of at most 14 hours).
// None for anything else, for impossible dates and for times outside the range.
std::optional<int64_t> parse(std::string_view text);

// A decimal number: optional sign, digits with an optional point (at least one
// digit on either side), optional exponent; or "infinity"/"nan" in any case after
// the optional sign. Nothing else may surround it. False (and 0) when refused.
bool parse_number(std::string_view text, double& value);

// Unix seconds as a time, clamped to the range; none for NaN.
std::optional<int64_t> from_seconds(double seconds);

// An `until` or `before` limit: a time as parse() reads it, or a duration back
// from now ("90s", "10m", "1.5h"). None otherwise ("10d" included).
std::optional<int64_t> cutoff(std::string_view until);
std::optional<int64_t> cutoff(std::string_view until, int64_t now_us);

// Whether an object created at `date_us` passes a prune's "until" limit: true
// without a usable limit, else only when it was created strictly before it.
bool created(int64_t date_us, const std::optional<std::string>& before);

}  // namespace DockerTime

// Label filters ("key" or "key=value").
namespace DockerLabels {

// Splits at the first "=": "a=b=c" gives a and b=c; "a" gives a and no value.
void split(std::string_view filter, std::string& key, std::optional<std::string>& value);

// True without a filter list; else when every filter holds: the key is present
// and, when the filter has a value, the label's value equals it exactly.
bool match(const Labels& labels, const std::optional<std::vector<std::string>>& filters);

// For "label!" filters: false without filters or with an empty list, else match().
bool excluded(const Labels& labels, const std::optional<std::vector<std::string>>& filters);

}  // namespace DockerLabels

}  // namespace Torka::Containers
