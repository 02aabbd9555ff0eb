/*
 * Works out a container's health check by merging its Healthcheck with its image's and turning the
 * result into Settings. Each start runs a detached thread that runs the test through
 * DockerExec::run at the set interval. All state is guarded by `gate`. Each result goes through
 * `record`, which updates the log, the streak and the status. `begin`, `disable` and `stop` raise
 * `generation` and wake any pause. A checking thread holds the generation it began with, and it
 * quits at its next pause, record or loop test once that generation is no longer current.
 */
#include "exec/HealthState.h"

#include "base/DockerObjects.h"
#include "base/Text.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "containers/DockerContainer.h"
#include "engine/EngineLog.h"
#include "engine/EngineServices.h"
#include "exec/DockerExec.h"
#include "exec/ExecProcess.h"
#include "images/DockerImage.h"
#include "images/ImageStore.h"

#include <algorithm>
#include <chrono>

namespace Torka::Containers {

namespace {

// Whether a Healthcheck member sets a value of its own: a number above 0 (zero means
// "inherit" to Docker, for durations and retries alike).
bool sets_number(const Json& healthcheck, const char* name) { return JsonData::double_of(healthcheck, name, 0) > 0; }

// A duration member of nanoseconds in seconds, or `fallback` when not above 0.
double seconds_of(const Json& healthcheck, const char* name, double fallback) {
    // Docker gives durations in nanoseconds, e.g. 10000000000 becomes 10 s; zero, a negative value
    // or a missing member gives `fallback`.
    double nanoseconds = JsonData::double_of(healthcheck, name, 0);
    return nanoseconds > 0 ? nanoseconds / 1e9 : fallback;
}

}  // namespace

// ---- The pure rules ----

Json HealthState::healthcheck_of(const Json& config, const Json& image_config) {
    const Json* own = JsonData::object_of(config, "Healthcheck");
    const Json* image = JsonData::object_of(image_config, "Healthcheck");
    // Without its own Healthcheck, the container takes the image's whole, or an empty object when
    // the image has none.
    if (!own) return image ? *image : Json::object();
    Json merged = *own;
    if (!image) return merged;
    // Test comes from the image only when the container's own Test yields no strings.
    if (ExecProcess::strict_strings(*own, "Test").empty() && image->contains("Test")) merged["Test"] = (*image)["Test"];
    for (const char* name : {"Interval", "Timeout", "StartPeriod", "StartInterval", "Retries"})
        if (!sets_number(*own, name) && image->contains(name)) merged[name] = (*image)[name];
    return merged;
}

std::optional<HealthState::Settings> HealthState::settings_of(const Json& healthcheck) {
    auto test = ExecProcess::strict_strings(healthcheck, "Test");
    // An explicit ["NONE"] of the container is a non-empty Test, so it is kept in the merge and
    // turns off the image's check.
    if (test.empty() || test[0] == "NONE") return std::nullopt;
    Settings settings;
    // test[0] is the kind; e.g. ["CMD-SHELL","curl -f x"] becomes ["/bin/sh","-c","curl -f x"].
    std::vector<std::string> rest(test.begin() + 1, test.end());
    if (test[0] == "CMD-SHELL")
        settings.command = {"/bin/sh", "-c", join(rest, " ")};
    else
        settings.command = std::move(rest);
    settings.interval = seconds_of(healthcheck, "Interval", 30);
    settings.timeout = seconds_of(healthcheck, "Timeout", 30);
    settings.start_period = seconds_of(healthcheck, "StartPeriod", 0);
    settings.start_interval = seconds_of(healthcheck, "StartInterval", 5);
    if (healthcheck.is_object())
        if (auto retries = healthcheck.find("Retries"); retries != healthcheck.end())
            if (auto value = ExecProcess::int_of_node(*retries); value && *value > 0) settings.retries = *value;
    return settings;
}

int64_t HealthState::sleep_ms(double seconds) {
    // Caps the sleep at about 24.8 days, so 1e9 seconds gives 2147483646.
    constexpr double LIMIT_MS = 2147483646;
    double ms = seconds * 1000;
    if (!(ms > 0)) return 0;  // NaN too
    return static_cast<int64_t>(std::min(ms, LIMIT_MS));
}

Json HealthState::entry(int64_t start_us, int64_t end_us, int32_t code, const std::string& output) {
    Json item = Json::object();
    item["Start"] = DockerTime::text(start_us);
    item["End"] = DockerTime::text(end_us);
    item["ExitCode"] = code;
    item["Output"] = output;
    return item;
}

// ---- State ----

std::string HealthState::status() {
    std::lock_guard lock(gate);
    return current;
}

int32_t HealthState::failing_streak() {
    std::lock_guard lock(gate);
    return failing_streak_;
}

std::optional<Json> HealthState::json() {
    std::lock_guard lock(gate);
    // An empty status means health is disabled or was never started, so there is no Health object.
    if (current.empty()) return std::nullopt;
    Json health = Json::object();
    health["Status"] = current;
    health["FailingStreak"] = failing_streak_;
    Json log = Json::array();
    for (auto& item : history) log.push_back(item);
    health["Log"] = std::move(log);
    return health;
}

int64_t HealthState::begin() {
    std::lock_guard lock(gate);
    // Raising the generation ends any checker of an earlier start at its next pause or record.
    generation += 1;
    current = "starting";
    failing_streak_ = 0;
    history.clear();
    changed.notify_all();
    return generation;
}

void HealthState::disable() {
    std::lock_guard lock(gate);
    // The generation moves too, so no checker of an earlier start survives this one.
    generation += 1;
    current.clear();
    changed.notify_all();
}

void HealthState::stop() {
    std::lock_guard lock(gate);
    // Unlike `disable`, this keeps the status and the log readable; only running checkers end.
    generation += 1;
    changed.notify_all();
}

bool HealthState::is_current(int64_t mine) {
    std::lock_guard lock(gate);
    return generation == mine;
}

HealthState::Recorded HealthState::record(int64_t mine, Json item, int32_t code, bool in_start_period,
                                          int32_t retries) {
    std::lock_guard lock(gate);
    Recorded recorded;
    recorded.status = current;
    // A stale run gets current = false and the present status, with nothing changed.
    if (generation != mine) return recorded;
    recorded.current = true;
    std::string previous = current;
    history.push_back(std::move(item));
    // Keeps only the newest LOG_SIZE (5) entries.
    if (history.size() > LOG_SIZE) history.erase(history.begin(), history.end() - LOG_SIZE);
    if (code == 0) {
        failing_streak_ = 0;
        current = "healthy";
    } else if (!in_start_period) {
        failing_streak_ += 1;
        // With retries 3, the third failure in a row after the start period makes the status
        // "unhealthy"; any success resets the streak to 0.
        if (failing_streak_ >= retries) current = "unhealthy";
    }
    recorded.status = current;
    // Set only on a real transition, so a repeat of "healthy" raises no event.
    if (current != previous) recorded.changed = current;
    return recorded;
}

bool HealthState::pause(int64_t mine, double seconds) {
    std::unique_lock lock(gate);
    // The predicate ends the wait early when begin, disable or stop move the generation and
    // notify.
    changed.wait_for(lock, std::chrono::milliseconds(sleep_ms(seconds)), [&] { return generation != mine; });
    return generation == mine;
}

// ---- Checking ----

void HealthState::start(const std::shared_ptr<DockerContainer>& container) {
    try {
        Json image_config = Json::object();
        if (auto& images = container->engine().images())
            if (auto image = images->lookup(container->image_id())) image_config = image->config();
        auto settings = settings_of(healthcheck_of(container->config(), image_config));
        if (!settings) {
            disable();
            return;
        }
        // Called before the thread exists, so the status reads "starting" as soon as `start`
        // returns.
        int64_t mine = begin();
        int64_t since = monotonic_us();
        auto self = shared_from_this();
        // The captured `self` keeps this object alive for as long as the thread runs.
        detached_thread("Healthcheck", [self, container, settings = std::move(*settings), mine, since] {
            self->check(container, settings, mine, since);
        });
    } catch (const std::exception& error) {
        // The container runs on without health; its start must not fail for this.
        disable();
        EngineLog::write("The health check of " + container->log_name() + " couldn't start: " + error.what());
    }
}

void HealthState::check(std::shared_ptr<DockerContainer> container, Settings settings, int64_t mine,
                        int64_t since_us) {
    // Measured on the monotonic clock from the start; the log entries use wall-clock time instead.
    auto in_start_period = [&] { return settings.start_period > static_cast<double>(monotonic_us() - since_us) / 1e6; };
    // With interval 30, start_interval 5 and start_period 60, the first check comes after 5 s.
    double first = in_start_period() ? std::min(settings.interval, settings.start_interval) : settings.interval;
    if (!pause(mine, first)) return;
    while (is_current(mine) && container->is_running()) {
        int64_t began = real_time_us();
        CheckOutcome outcome = DockerExec::run(settings.command, container, settings.timeout);
        bool in_start = in_start_period();
        Recorded recorded = record(mine, entry(began, real_time_us(), outcome.code, outcome.output), outcome.code,
                                   in_start, settings.retries);
        // A newer start or a stop now owns the state, so no event is emitted.
        if (!recorded.current) return;
        if (recorded.changed)
            container->engine().emit("container", "health_status: " + *recorded.changed, container->id(),
                                     container->event_attributes());
        // The check stays on start_interval only while it is still "starting" inside the start
        // period; once healthy, or after that period, it uses interval.
        double next = recorded.status == "starting" && in_start ? settings.start_interval : settings.interval;
        if (!pause(mine, next)) return;
    }
}

}  // namespace Torka::Containers
