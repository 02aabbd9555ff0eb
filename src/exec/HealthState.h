#pragma once
#include "base/JsonData.h"
#include "containers/ContainerHealth.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// The health of one container: while its process runs, a thread "Healthcheck" runs
// the configured test in the container at the configured interval (each check like
// an exec, DockerExec::run), keeps the last LOG_SIZE results, counts failures in a
// row and moves the status between "starting", "healthy" and "unhealthy", with a
// "health_status: <status>" event at every change.
//
// Every start with a test and every stop raise `generation`; a checking thread works
// only while the generation it was started with is current, and its sleeps end as
// soon as it is not, so an old checker never outlives a stop or a new start for long.
class HealthState final : public ContainerHealth, public std::enable_shared_from_this<HealthState> {
public:
    static constexpr size_t LOG_SIZE = 5;

    // How one start checks, from a Healthcheck object (durations in seconds).
    struct Settings {
        std::vector<std::string> command;
        double interval = 30;
        double timeout = 30;
        double start_period = 0;
        double start_interval = 5;
        int32_t retries = 3;
    };

    // What recording one result did.
    struct Recorded {
        bool current = false;               // the run that checked is still the current one
        std::string status;                 // the status after the result
        std::optional<std::string> changed;  // the new status, when it changed
    };

    HealthState() = default;

    // The Healthcheck that applies: the container's own (Config.Healthcheck) member by
    // member, each member it leaves out or at zero taken from the image's config, as
    // Docker merges them. An empty object when neither has one.
    static Json healthcheck_of(const Json& config, const Json& image_config);
    // The settings of a Healthcheck; none when its Test is missing, not a list of texts,
    // empty or "NONE". "CMD-SHELL" runs the rest joined with spaces under "/bin/sh -c";
    // any other first word ("CMD") runs the rest as it is. Durations are nanoseconds,
    // each taking its default when not above 0; Retries likewise.
    static std::optional<Settings> settings_of(const Json& healthcheck);
    // A sleep of `seconds` in whole milliseconds, within 0 to 2147483646.
    static int64_t sleep_ms(double seconds);
    // One log entry: {"Start", "End", "ExitCode", "Output"} (wall-clock microseconds).
    static Json entry(int64_t start_us, int64_t end_us, int32_t code, const std::string& output);

    // ContainerHealth.
    void start(const std::shared_ptr<DockerContainer>& container) override;
    void stop() override;
    std::string status() override;
    std::optional<Json> json() override;

    // The pieces of a start and a check, public for tests.

    // A start with a test: status "starting", streak 0, an empty log; gives the new
    // generation, which the checking thread keeps.
    int64_t begin();
    // A start without a test: no status (no health check), and no checker runs.
    void disable();
    // Records one result of the run `mine`: appended to the log (the oldest dropped past
    // LOG_SIZE); exit code 0 makes the status "healthy" and ends the streak; another code
    // inside the start period changes nothing; after it, the streak grows and reaching
    // `retries` makes the status "unhealthy". A result of a run that is no longer
    // current is dropped whole, so it can't touch the log of a newer start.
    Recorded record(int64_t mine, Json entry, int32_t code, bool in_start_period, int32_t retries);
    // Waits `seconds` (as sleep_ms takes them) unless the run `mine` ends first; true
    // while it is still current.
    bool pause(int64_t mine, double seconds);
    bool is_current(int64_t mine);
    int32_t failing_streak();

private:
    // The thread "Healthcheck" of one start.
    void check(std::shared_ptr<DockerContainer> container, Settings settings, int64_t mine, int64_t since_us);

    std::mutex gate;                   // guards every field below
    std::condition_variable changed;  // signalled when `generation` moves
    std::string current;
    int32_t failing_streak_ = 0;
    std::vector<Json> history;  // oldest first, at most LOG_SIZE
    int64_t generation = 0;
};

}  // namespace Torka::Containers
