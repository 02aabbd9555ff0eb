/*
 * Tests DockerEvent's JSON form, its default time and its filter matching, then EventBus: the
 * bounded history, replay chosen by since and until, live delivery to streams, and each way a
 * stream ends (until passed, client gone, close, a delivery returning false or throwing). A stream
 * blocks the thread that calls it, so tests run it on another thread or under run_bounded. Before
 * publishing they call wait_for_listeners, so the stream is already registered when events arrive.
 * Most tests end by checking that listener_count is back to zero, which shows a stream unregisters
 * however it ends. All times are microseconds offset from T0.
 */
#include "base/DockerEvents.h"

#include "base/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Torka::Containers {
namespace {

// One second in microseconds, the unit that DockerEvent times and EventBus since and until bounds
// use.
constexpr int64_t SECOND = 1000000;
const int64_t T0 = 1704067200 * SECOND;  // 2024-01-01T00:00:00Z

// Runs `work` on another thread and fails (instead of hanging the suite) if it
// does not end within a generous bound.
template <typename Work>
void run_bounded(Work work, const char* what) {
    // std::launch::async forces a real thread, so wait_for can time out after 60 seconds and fail
    // the assertion instead of leaving the suite stuck.
    auto done = std::async(std::launch::async, work);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << what << " never ended";
    // get rethrows anything the work threw, so an assertion failure or exception inside it reaches
    // the test.
    done.get();
}

// Polls once a millisecond with no time limit. Only an exact count ends the loop, so whatever the
// caller publishes next reaches streams that are already listening.
void wait_for_listeners(const EventBus& bus, int count) {
    while (bus.listener_count() != count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ------------------------------------------------------------------------------------------------------------
// DockerEvent

TEST(DockerEventTest, ContainerEventJsonCarriesTheOlderMembers) {
    // Attributes come out in byte order, so "Zeta" precedes "image". T0 + 1234567 µs gives time
    // 1704067201 (whole seconds, truncated) and timeNano 1704067201234567000 (µs times 1000). A
    // container event also carries status, id, and "from" taken from its image attribute.
    DockerEvent event("container", "start", "abc123", {{"name", "web"}, {"image", "busybox"}, {"Zeta", "1"}},
                      T0 + 1234567);
    EXPECT_EQ(JsonData::text(event.json()),
              R"({"Type":"container","Action":"start","Actor":{"ID":"abc123","Attributes":)"
              R"({"Zeta":"1","image":"busybox","name":"web"}},"scope":"local","time":1704067201,)"
              R"("timeNano":1704067201234567000,"status":"start","id":"abc123","from":"busybox"})");
}

// Checks that a container event without an image attribute still reads "from" as an empty string,
// while a network event has none of status, id or from.
TEST(DockerEventTest, OtherEventsHaveNoOlderMembers) {
    DockerEvent container("container", "create", "c1", {}, T0);
    EXPECT_EQ(container.json()["from"], "");
    DockerEvent network("network", "connect", "n1", {{"container", "c1"}, {"name", "bridge"}}, T0);
    EXPECT_EQ(JsonData::text(network.json()),
              R"({"Type":"network","Action":"connect","Actor":{"ID":"n1","Attributes":)"
              R"({"container":"c1","name":"bridge"}},"scope":"local","time":1704067200,)"
              R"("timeNano":1704067200000000000})");
}

// The default time must fall between two readings of real_time_us, so it comes from the same
// microsecond wall clock.
TEST(DockerEventTest, TimeDefaultsToNow) {
    int64_t before = real_time_us();
    DockerEvent event("image", "pull", "busybox:latest");
    EXPECT_GE(event.time(), before);
    EXPECT_LE(event.time(), real_time_us());
}

TEST(DockerEventTest, MatchesFilters) {
    // A full 64-character id (12 leading hex digits plus 52 sevens), so id-prefix matching can be
    // tested against both a short prefix and the whole id.
    const std::string container_id = "4f2c1d0e9b8a" + std::string(52, '7');
    const DockerEvent start("container", "start", container_id, {{"name", "web"}, {"image", "busybox:latest"}});
    // The action carries a command after "exec_create:". The exec_named event below differs only
    // in having no colon.
    const DockerEvent exec("container", "exec_create: sh -c echo hi", container_id, {{"name", "web"}});
    const DockerEvent exec_named("container", "exec_createx", container_id, {{"name", "web"}});
    const DockerEvent connect("network", "connect", "net0123",
                              {{"container", container_id}, {"name", "bridge"}, {"type", "bridge"}});
    const DockerEvent pull("image", "pull", "busybox:latest", {{"name", "busybox"}});
    const DockerEvent volume("volume", "create", "data", {{"driver", "local"}});
    // "flag" has an empty value, so the filter "flag=" must match an empty value exactly.
    const DockerEvent labelled("container", "die", container_id, {{"app", "web"}, {"flag", ""}, {"name", "web"}});

    // Holds the event by reference; the events above outlive the case array.
    struct Case {
        const char* what;
        const DockerEvent& event;
        Filters filters;
        bool expected;
    };
    // Traced rules: unknown filter names are ignored. An empty type or event list matches nothing,
    // but an empty label list matches everything. "event" takes precedence over "action".
    // "container" matches an id prefix or an exact name. "image" compares the image attribute
    // exactly or, for image events, the id. "volume" needs the exact id. "label" needs the key, or
    // key=value exactly. All given filters must hold.
    const Case cases[] = {
        {"no filters", start, {}, true},
        {"unknown names are ignored", start, {{"until", {"x"}}, {"since", {}}}, true},
        {"type", start, {{"type", {"image", "container"}}}, true},
        {"other type", start, {{"type", {"image"}}}, false},
        {"empty type list", start, {{"type", {}}}, false},
        {"event", start, {{"event", {"stop", "start"}}}, true},
        {"event prefix is not enough", start, {{"event", {"sta"}}}, false},
        {"exec_create matches any command", exec, {{"event", {"exec_create"}}}, true},
        {"exec_create needs the colon", exec_named, {{"event", {"exec_create"}}}, false},
        {"action when there is no event", start, {{"action", {"start"}}}, true},
        {"event wins over action", start, {{"event", {"stop"}}, {"action", {"start"}}}, false},
        {"empty event list", start, {{"event", {}}}, false},
        {"container by id prefix", start, {{"container", {"4f2c1d"}}}, true},
        {"container by full id", start, {{"container", {container_id}}}, true},
        {"container by name", start, {{"container", {"web"}}}, true},
        {"container name is not a prefix", start, {{"container", {"we"}}}, false},
        {"container other id", start, {{"container", {"5f"}}}, false},
        {"network event carrying the container", connect, {{"container", {"4f2c"}}}, true},
        {"container filter on an image event", pull, {{"container", {"busybox"}}}, false},
        {"image attribute", start, {{"image", {"busybox:latest"}}}, true},
        {"image attribute must be equal", start, {{"image", {"busybox"}}}, false},
        {"image by id", pull, {{"image", {"busybox:latest"}}}, true},
        {"network by id prefix", connect, {{"network", {"net0"}}}, true},
        {"network by name", connect, {{"network", {"bridge"}}}, true},
        {"network filter on a container event", start, {{"network", {"4f"}}}, false},
        {"volume by id", volume, {{"volume", {"data"}}}, true},
        {"volume id must be equal", volume, {{"volume", {"dat"}}}, false},
        {"volume filter on a network event", connect, {{"volume", {"net0123"}}}, false},
        {"label key", labelled, {{"label", {"app"}}}, true},
        {"label key and value", labelled, {{"label", {"app=web", "flag="}}}, true},
        {"label value differs", labelled, {{"label", {"app=db"}}}, false},
        {"label missing", start, {{"label", {"app"}}}, false},
        {"empty label list", start, {{"label", {}}}, true},
        {"all conditions must hold", start, {{"type", {"container"}}, {"event", {"stop"}}}, false},
        {"all conditions hold", labelled,
         {{"type", {"container"}}, {"event", {"die"}}, {"container", {"web"}}, {"label", {"app"}}}, true},
    };
    // Each failure message names its case.
    for (auto& c : cases) EXPECT_EQ(c.event.matches(c.filters), c.expected) << c.what;
}

// ------------------------------------------------------------------------------------------------------------
// EventBus

DockerEvent numbered(int64_t number, int64_t time_us) {
    // The id is the number in decimal, so tests can read the delivery order back from ids.
    return DockerEvent("container", "start", std::to_string(number), {}, time_us);
}

// The client never counts as gone and every delivery continues the stream, so this returns only
// once until has passed or the bus is closed. Callers pass an until in the past, or close the bus,
// to keep it from blocking.
std::vector<std::string> collect(EventBus& bus, std::optional<int64_t> since, std::optional<int64_t> until) {
    std::vector<std::string> ids;
    bus.stream(since, until, [] { return false; }, [&](const DockerEvent& event) {
        ids.push_back(event.id());
        return true;
    });
    return ids;
}

// Publishes 1001 events. count counts every publish, while history keeps only the newest
// HISTORY_SIZE. Numbers start at 1 with the first publish, so event 1 is the only one dropped and
// the front entry is number 2.
TEST(EventBusTest, HistoryKeepsTheLastThousand) {
    EventBus bus;
    EXPECT_EQ(bus.count(), 0);
    for (int64_t n = 1; n <= 1001; n++) bus.publish(numbered(n, T0 + n * SECOND));
    EXPECT_EQ(bus.count(), 1001);
    auto history = bus.history();
    ASSERT_EQ(history.size(), EventBus::HISTORY_SIZE);
    EXPECT_EQ(history.front().number, 2);
    EXPECT_EQ(history.front().item->id(), "2");
    EXPECT_EQ(history.back().number, 1001);
}

TEST(EventBusTest, SinceBeforeEverythingStartsAtTheOldestKept) {
    EventBus bus;
    for (int64_t n = 1; n <= 1001; n++) bus.publish(numbered(n, T0 + n * SECOND));
    std::vector<std::string> ids;
    // since lies an hour before anything was published, so replay starts at the oldest kept entry,
    // "2"; event 1 is no longer there. until, at T0 + 5000 s, is long past, so the stream ends
    // right after the replay.
    run_bounded([&] { ids = collect(bus, T0 - 3600 * SECOND, T0 + 5000 * SECOND); }, "stream");
    ASSERT_EQ(ids.size(), 1000u);
    EXPECT_EQ(ids.front(), "2");
    EXPECT_EQ(ids.back(), "1001");
}

TEST(EventBusTest, SinceAndUntilSelectARange) {
    EventBus bus;
    for (int64_t n = 1; n <= 5; n++) bus.publish(numbered(n, T0 + n * SECOND));
    struct Case {
        std::optional<int64_t> since;
        int64_t until;
        std::vector<std::string> expected;
    };
    // Both bounds are inclusive. Traced: since T0+2s+1µs skips event 2, which is at exactly T0+2s,
    // and until T0+4s still takes event 4. With since equal to until, only the event at that
    // instant is delivered.
    const Case cases[] = {
        {T0, T0 + 10 * SECOND, {"1", "2", "3", "4", "5"}},
        {T0 + 2 * SECOND, T0 + 10 * SECOND, {"2", "3", "4", "5"}},  // "not before since" includes it
        {T0 + 2 * SECOND + 1, T0 + 4 * SECOND, {"3", "4"}},        // until includes its own time
        {T0 + 3 * SECOND, T0 + 3 * SECOND, {"3"}},
        {T0 + 9 * SECOND, T0 + 10 * SECOND, {}},  // nothing that late: only new events would come
        {std::nullopt, T0 + 10 * SECOND, {}},     // without since, past events are not replayed
    };
    for (auto& c : cases) {
        std::vector<std::string> ids;
        // Every until lies in the past, so each stream ends as soon as it has replayed.
        run_bounded([&] { ids = collect(bus, c.since, c.until); }, "stream");
        EXPECT_EQ(ids, c.expected) << (c.since ? *c.since - T0 : -1) << " " << c.until - T0;
    }
    // Six streams ran and ended, and none of them is still registered.
    EXPECT_EQ(bus.listener_count(), 0);
}

TEST(EventBusTest, UntilInTheNearFutureEndsWithoutEvents) {
    EventBus bus;
    std::vector<std::string> ids;
    // Nothing is ever published, so the stream can only end by noticing on its own that until, 200
    // ms ahead, has passed.
    run_bounded([&] { ids = collect(bus, std::nullopt, real_time_us() + 200000); }, "stream");
    EXPECT_TRUE(ids.empty());
}

TEST(EventBusTest, StreamWithoutSinceGetsOnlyNewEvents) {
    EventBus bus;
    // Published before the stream starts; with no since, it must not be replayed.
    bus.publish(DockerEvent("container", "create", "old"));
    std::vector<std::string> ids;
    std::thread streamer([&] {
        bus.stream(std::nullopt, std::nullopt, [] { return false; }, [&](const DockerEvent& event) {
            ids.push_back(event.id());
            // Returning false from the delivery is what ends the stream; without it the join below
            // would wait forever.
            return ids.size() < 2;  // the second event ends the stream
        });
    });
    // Publishing before the stream registers could lose new1, because nothing would be replayed.
    wait_for_listeners(bus, 1);
    bus.publish(DockerEvent("container", "start", "new1"));
    bus.publish(DockerEvent("container", "stop", "new2"));
    streamer.join();
    EXPECT_EQ(ids, (std::vector<std::string>{"new1", "new2"}));
    EXPECT_EQ(bus.listener_count(), 0);
}

TEST(EventBusTest, EventsAfterUntilEndTheStream) {
    EventBus bus;
    // until is an hour ahead, so the clock never ends the stream within the test; only the times
    // the events carry decide.
    const int64_t until = real_time_us() + 3600 * SECOND;
    std::vector<std::string> ids;
    std::thread streamer([&] { ids = collect(bus, std::nullopt, until); });
    wait_for_listeners(bus, 1);
    // Event 1 falls before until and is delivered. Event 2 falls after until and ends the stream.
    // Event 3 falls before until again, but the stream has already ended, so it is never
    // delivered.
    bus.publish(numbered(1, until - 1));
    bus.publish(numbered(2, until + 1));
    bus.publish(numbered(3, until - 1));
    streamer.join();
    EXPECT_EQ(ids, std::vector<std::string>{"1"});
}

TEST(EventBusTest, GoneClientEndsTheStreamAtTheNextWakeUp) {
    EventBus bus;
    std::atomic<bool> gone{false};
    std::atomic<int> delivered{0};
    std::thread streamer([&] {
        // gone is only checked when the stream wakes. It is set after the first delivery, and the
        // next publish wakes the stream so that it ends.
        bus.stream(std::nullopt, std::nullopt, [&] { return gone.load(); }, [&](const DockerEvent&) {
            delivered++;
            return true;
        });
    });
    wait_for_listeners(bus, 1);
    bus.publish(DockerEvent("container", "start", "a"));
    while (delivered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second event may or may not be delivered before gone is noticed, hence at most 2
    // deliveries.
    gone = true;
    bus.publish(DockerEvent("container", "stop", "a"));
    streamer.join();
    EXPECT_EQ(bus.listener_count(), 0);
    EXPECT_LE(delivered.load(), 2);
}

TEST(EventBusTest, CloseEndsRunningStreams) {
    EventBus bus;
    std::thread streamer([&] { collect(bus, std::nullopt, std::nullopt); });
    wait_for_listeners(bus, 1);
    // close must wake and end a stream that has neither an until nor a gone client.
    bus.close();
    streamer.join();
    EXPECT_EQ(bus.listener_count(), 0);
}

TEST(EventBusTest, ThrowingDeliveryStillLeavesTheListenerCount) {
    EventBus bus;
    bus.publish(numbered(1, T0));
    // Replays event 1, whose delivery throws. The exception leaves stream, yet the stream must
    // still unregister.
    EXPECT_THROW(bus.stream(T0, std::nullopt, [] { return false; },
                            [](const DockerEvent&) -> bool { throw std::runtime_error("peer reset"); }),
                 std::runtime_error);
    EXPECT_EQ(bus.listener_count(), 0);
}

// Tests that a slow stream does not hold publishers back.
TEST(EventBusTest, SlowStreamNeverHoldsPublishersBackAndSkipsWhatWasDropped) {
    EventBus bus;
    bus.publish(numbered(1, T0));
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::string> ids;
    std::thread streamer([&] {
        bus.stream(T0, std::nullopt, [] { return false; }, [&](const DockerEvent& event) {
            ids.push_back(event.id());
            // Blocks the only stream inside its first delivery until release is set, while 2499
            // more events are published.
            if (ids.size() == 1) released.wait();  // stuck in the first delivery
            return event.id() != "2500";
        });
    });
    // The stream takes its start and its first entry under the bus's lock before it
    // counts as a listener to others, so from here on it is in (or bound for) the
    // first delivery with event 1 in hand.
    wait_for_listeners(bus, 1);
    // All of these publish while the stream is stuck; none of them may wait for it.
    run_bounded(
        [&] {
            std::vector<std::thread> publishers;
            // Four threads, each stepping by 4 from 2+t, together publish each id 2..2499 exactly
            // once. run_bounded fails the test if any publish has to wait on the stuck stream.
            for (int t = 0; t < 4; t++)
                publishers.emplace_back([&, t] {
                    for (int64_t n = 2 + t; n <= 2499; n += 4) bus.publish(numbered(n, T0));
                });
            for (auto& publisher : publishers) publisher.join();
        },
        "publishing");
    // Published last, so it gets bus number 2500. Its delivery returns false and ends the stream.
    bus.publish(numbered(2500, T0));
    release.set_value();
    streamer.join();
    // Events 2 to 1500 were dropped from the history while the stream was stuck.
    ASSERT_EQ(ids.size(), 1 + EventBus::HISTORY_SIZE);
    EXPECT_EQ(ids[0], "1");
    EXPECT_EQ(bus.history().front().number, 1501);
    EXPECT_EQ(ids.back(), "2500");
}

TEST(EventBusTest, ManyPublishersAndStreamsSeeOneOrder) {
    EventBus bus;
    // Ids are p*EACH + i, so dividing an id by EACH recovers its publisher; id 437, for example,
    // came from publisher 2.
    constexpr int STREAMS = 3, PUBLISHERS = 4, EACH = 200;
    std::vector<std::vector<int64_t>> seen(STREAMS);
    std::vector<std::thread> streams;
    for (int s = 0; s < STREAMS; s++)
        streams.emplace_back([&, s] {
            bus.stream(std::nullopt, std::nullopt, [] { return false; }, [&](const DockerEvent& event) {
                // The final "end" event makes every stream's delivery return false, so all three
                // end.
                if (event.action() == "end") return false;
                seen[s].push_back(std::stoll(event.id()));
                return true;
            });
        });
    // All three streams must be registered before anything is published, or one could miss early
    // events.
    wait_for_listeners(bus, STREAMS);
    std::vector<std::thread> publishers;
    for (int p = 0; p < PUBLISHERS; p++)
        publishers.emplace_back([&, p] {
            for (int i = 0; i < EACH; i++) bus.publish(numbered(p * EACH + i, T0));
        });
    for (auto& publisher : publishers) publisher.join();
    bus.publish(DockerEvent("container", "end", "-1", {}, T0));
    for (auto& stream : streams) stream.join();

    // Every stream saw every event (800 < the history size, so nothing was dropped),
    // all in the bus's one order, and each publisher's events in the order it sent them.
    std::vector<int64_t> order;
    // The history order is the bus's single order of publication. All 801 entries fit in the
    // history, so nothing is missing.
    for (auto& entry : bus.history())
        if (entry.item->action() != "end") order.push_back(std::stoll(entry.item->id()));
    ASSERT_EQ(order.size(), static_cast<size_t>(PUBLISHERS * EACH));
    for (int s = 0; s < STREAMS; s++) EXPECT_EQ(seen[s], order) << "stream " << s;
    std::vector<int64_t> last(PUBLISHERS, -1);
    for (auto value : order) {
        // last tracks the previous id seen from each publisher, so its ids must rise in the order
        // the bus recorded them.
        EXPECT_GT(value, last[value / EACH]);
        last[value / EACH] = value;
    }
    EXPECT_EQ(bus.listener_count(), 0);
}

// stream_request takes since and until as text, either Unix seconds with an optional fraction or
// RFC 3339 with a zone. It applies the filters and passes each event as JSON.
TEST(EventBusTest, StreamRequestFiltersAndSendsJson) {
    EventBus bus;
    bus.publish(DockerEvent("container", "create", "c1", {{"name", "web"}}, T0 + 1 * SECOND));
    bus.publish(DockerEvent("image", "pull", "busybox", {}, T0 + 2 * SECOND));
    bus.publish(DockerEvent("container", "start", "c1", {{"name", "web"}}, T0 + 3 * SECOND));
    bus.publish(DockerEvent("container", "start", "c2", {{"name", "db"}}, T0 + 4 * SECOND));
    struct Case {
        std::optional<std::string> since;
        std::optional<std::string> until;
        Filters filters;
        std::vector<std::string> expected;  // "Action ID"
    };
    // Traced: the +01:00 offset brings the until back to T0+3s, so only the events at 2 s and 3 s
    // are sent. The fractional bounds 1.5 s and 3.5 s leave out create c1 (at 1 s) and start c2
    // (at 4 s). "c" is an id prefix matching both c1 and c2.
    const Case cases[] = {
        {"1704067200", "1704067210", {}, {"create c1", "pull busybox", "start c1", "start c2"}},
        {"2024-01-01T00:00:02Z", "2024-01-01T01:00:03+01:00", {}, {"pull busybox", "start c1"}},
        {"1704067200", "1704067210", {{"container", {"web"}}}, {"create c1", "start c1"}},
        {"1704067200", "1704067210", {{"type", {"image"}}}, {"pull busybox"}},
        {"1704067200", "1704067210", {{"event", {"start"}}, {"container", {"c"}}}, {"start c1", "start c2"}},
        {"1704067201.5", "1704067203.5", {{"type", {"container"}}}, {"start c1"}},
        // An unreadable since means "from now on": nothing is replayed.
        {"yesterday", "1704067210", {}, {}},
    };
    for (auto& c : cases) {
        std::vector<std::string> sent;
        run_bounded(
            [&] {
                // Every case gives an until in the past, so each stream ends after its replay.
                bus.stream_request(c.since, c.until, c.filters, [] { return false; }, [&](const Json& event) {
                    sent.push_back(event["Action"].get<std::string>() + " " + event["Actor"]["ID"].get<std::string>());
                    return true;
                });
            },
            "stream");
        EXPECT_EQ(sent, c.expected) << c.since.value_or("") << " .. " << c.until.value_or("");
    }
}

TEST(EventBusTest, StreamRequestStopsWhenSendingFails) {
    EventBus bus;
    for (int64_t n = 1; n <= 3; n++) bus.publish(numbered(n, T0 + n * SECOND));
    int sends = 0;
    run_bounded(
        [&] {
            // Since "0" replays every event, but the first send returns false, so only one of the
            // three matching events is sent. With no until, the failed send is the only thing that
            // ends the stream.
            bus.stream_request("0", std::nullopt, {}, [] { return false; }, [&](const Json&) {
                sends++;
                return false;
            });
        },
        "stream");
    EXPECT_EQ(sends, 1);
}

}  // namespace
}  // namespace Torka::Containers
