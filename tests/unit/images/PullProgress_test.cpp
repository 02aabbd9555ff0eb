/*
 * Checks the exact JSON text of each pull progress message, the twelve-character short ids, and
 * when a DownloadMeter emits a byte count.
 */
#include "images/PullProgress.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;

// The comparison is on serialized text, so member order counts, and an empty "progressDetail"
// object must appear wherever it is expected.
TEST(PullProgress, MessagesHaveExactlyTheirMembersInOrder) {
    struct Case {
        Json message;
        const char* text;
    } cases[] = {
        {PullProgress::pulling_from("busybox", "latest"), R"({"status":"Pulling from busybox","id":"latest"})"},
        {PullProgress::layer_step("Pulling fs layer", "0123456789ab"),
         R"({"status":"Pulling fs layer","progressDetail":{},"id":"0123456789ab"})"},
        {PullProgress::layer_status("Already exists", "0123456789ab"),
         R"({"status":"Already exists","id":"0123456789ab"})"},
        {PullProgress::download_bytes(42), R"({"progressDetail":{},"aux":{"TorkaDownloadBytes":42}})"},
        {PullProgress::downloading("0123456789ab", 5, 10),
         R"({"status":"Downloading","progressDetail":{"current":5,"total":10},"id":"0123456789ab"})"},
        {PullProgress::status("Digest: sha256:ab"), R"({"status":"Digest: sha256:ab"})"},
    };
    for (auto& c : cases) EXPECT_EQ(JsonData::text(c.message), c.text);
}

TEST(PullProgress, ShortIdsAreTwelveHexDigits) {
    // A "sha256:" prefix is dropped before the first twelve characters are kept; an id with no
    // prefix is cut the same way.
    EXPECT_EQ(PullProgress::short_id("sha256:0123456789abcdef0123"), "0123456789ab");
    EXPECT_EQ(PullProgress::short_id("0123456789abcdef"), "0123456789ab");
}

TEST(PullProgress, MeterSendsEachNewCountOnceAndNeverPastTheSize) {
    PullProgress::DownloadMeter meter("id", 100);
    // Returns -1 when the meter sent nothing, so each expectation can tell "no message" apart from
    // a count.
    auto current = [](const std::optional<Json>& message) {
        return message ? (*message)["progressDetail"]["current"].get<int64_t>() : -1;
    };
    EXPECT_EQ(current(meter.received(10)), 10);
    // received takes the running total, not an increment, so the same total again yields no
    // message.
    EXPECT_EQ(current(meter.received(10)), -1);
    EXPECT_EQ(current(meter.received(150)), 100);  // a registry that sends more than it said
    EXPECT_EQ(current(meter.finished()), 100);      // differs from the last count shown (150)
    EXPECT_FALSE(meter.finished());

    PullProgress::DownloadMeter exact("id", 100);
    exact.received(100);
    EXPECT_FALSE(exact.finished()) << "the whole size was shown already";

    // A size of 0 keeps the meter silent for both received and finished.
    PullProgress::DownloadMeter unknown("id", 0);
    EXPECT_FALSE(unknown.received(10));
    EXPECT_FALSE(unknown.finished());
}
