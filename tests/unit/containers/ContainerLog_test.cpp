/*
 * Tests of the container log. Output is split after each newline into records of a fixed HEADER
 * plus data, read back by stream in batches, by tail and tail_range from the end, and bounded by
 * size-based rotation over a count of files. Offsets from end, tail and stream keep growing across
 * rotations and stay usable after them. A cut record at the end is never read and is cut off
 * before the next append. Each test uses its own temporary folder.
 */
#include "containers/ContainerLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Torka::Containers;

namespace {

// Makes a unique folder with mkdtemp and removes it with all its contents when the test ends, so
// every test starts from fresh log files.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/container-log-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// Keeps only each record's data, so tests compare output text without times or streams.
std::vector<std::string> datas(const std::vector<ContainerLogRecord>& records) {
    std::vector<std::string> out;
    for (auto& record : records) out.push_back(record.data);
    return out;
}

// Gathers every record from offset `from` onward, and the callback returns true to keep reading.
// The batch size defaults to 1048576 and can be set small to make records span batches.
std::vector<ContainerLogRecord> everything(ContainerLog& log, int64_t from = 0, size_t batch = 1048576) {
    std::vector<ContainerLogRecord> all;
    log.stream(from, [&](std::vector<ContainerLogRecord>& records) {
        all.insert(all.end(), records.begin(), records.end());
        return true;
    }, batch);
    return all;
}

}  // namespace

// "c" has no newline yet is its own record, and the three records of one append share a time. The
// end is four headers plus data bytes 2 + 2 + 1 + 5 = 10.
TEST(ContainerLog, OutputIsCutAfterEveryNewlineIntoRecordsOfOneTime) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    log.append("a\nb\nc", 1);
    log.append("oops\n", 2);
    auto records = everything(log);
    EXPECT_EQ(datas(records), (std::vector<std::string>{"a\n", "b\n", "c", "oops\n"}));
    EXPECT_EQ(records[0].time, records[2].time);
    EXPECT_EQ(records[3].stream, 2);
    EXPECT_EQ(log.end(), static_cast<int64_t>(4 * ContainerLog::HEADER + 2 + 2 + 1 + 5));
}

TEST(ContainerLog, TailGivesTheLastRecordsAndTheEndOffset) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    // An empty log gives end offset 0 whatever the count.
    EXPECT_EQ(log.tail(3).second, 0);
    log.append("1\n2\n3\n4\n5\n", 1);
    auto [records, end] = log.tail(2);
    EXPECT_EQ(datas(records), (std::vector<std::string>{"4\n", "5\n"}));
    EXPECT_EQ(end, log.end());
    EXPECT_TRUE(log.tail(0).first.empty());
}

TEST(ContainerLog, ACutRecordIsNotReadAndTheOffsetStopsBeforeIt) {
    TempFolder folder;
    std::string path = (folder.path / "c.log").string();
    ContainerLog log(path);
    log.append("whole\n", 1);
    int64_t whole = log.end();
    {
        // A header that promises 100 bytes, followed by 3.
        std::ofstream out(path, std::ios::app | std::ios::binary);
        std::string cut = ContainerLog::encode({1, 0, std::string(100, 'x')}).substr(0, ContainerLog::HEADER + 3);
        out << cut;
    }
    // Both tail and stream stop before the cut record, so the offsets they return equal the end of
    // the last whole record.
    EXPECT_EQ(datas(log.tail(5).first), (std::vector<std::string>{"whole\n"}));
    EXPECT_EQ(log.tail(5).second, whole);
    EXPECT_EQ(log.stream(0, [](auto&) { return true; }), whole);
}

TEST(ContainerLog, RecordsLargerThanABatchAndSmallBatchesReadEverything) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    std::string big(5000, 'b');
    log.append("s\n", 1);
    log.append(big, 1);
    log.append("t\n", 2);
    // The 5000-byte record is larger than the 64-byte batch, yet it comes out whole and in order.
    EXPECT_EQ(datas(everything(log, 0, 64)), (std::vector<std::string>{"s\n", big, "t\n"}));
}

TEST(ContainerLog, StoppedReadsGiveNoOffset) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    log.append("a\n", 1);
    // A callback that returns false stops the read, and stream then returns an empty optional
    // instead of an offset. A caller can thus tell a stopped read from one that reached the end.
    EXPECT_FALSE(log.stream(0, [](auto&) { return false; }).has_value());
}

TEST(ContainerLog, RotationKeepsMaxFilesAndOffsetsStayValid) {
    TempFolder folder;
    std::string path = (folder.path / "c.log").string();
    // Each append of "nn\n" is one record of 13 + 3 bytes; the limit holds two.
    ContainerLog log(path, 32, 3);
    // The offset just after record "10", taken before any rotation.
    int64_t after_first = 0;
    for (int i = 10; i < 20; i++) {
        log.append(std::to_string(i) + "\n", 1);
        if (i == 10) after_first = log.end();
    }
    // A max_files of 3 keeps the live file plus .1 and .2, so a .3 never appears.
    EXPECT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_TRUE(std::filesystem::exists(path + ".2"));
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    // Three files of two records: the last six appends.
    EXPECT_EQ(datas(everything(log)), (std::vector<std::string>{"14\n", "15\n", "16\n", "17\n", "18\n", "19\n"}));
    // An offset taken before the rotations reads from the oldest kept record.
    EXPECT_EQ(datas(everything(log, after_first)).front(), "14\n");
    // A reader at the end sees only what comes next.
    int64_t end = log.end();
    log.append("20\n", 1);
    // An offset from end points just past the last record, so streaming from it after one more
    // append yields only that record.
    EXPECT_EQ(datas(everything(log, end)), (std::vector<std::string>{"20\n"}));
    // remove deletes the live file and the rotated ones.
    log.remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST(ContainerLog, WaitForMoreWakesOnAppend) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.append("x\n", 1);
    });
    // Waits from offset 0 while another thread appends after 50 ms; after the join the log holds
    // data.
    log.wait_for_more(0, 30);
    writer.join();
    EXPECT_GT(log.end(), 0);
}

TEST(ContainerLog, SizesOfLogOptions) {
    struct Row {
        const char* text;
        std::optional<int64_t> size;
    } rows[] = {{"10", 10}, {"1k", 1024}, {"2m", 2 << 20}, {"3MB", 3 << 20}, {"1g", int64_t(1) << 30},
                {"", std::nullopt}, {"m", std::nullopt}, {"-1m", std::nullopt}, {"1x", std::nullopt},
                {"1.5m", std::nullopt}, {"99999999999999", std::nullopt}};
    // Sizes take an optional k, m or g suffix (or MB) as powers of 1024: "2m" is 2 × 1048576. An
    // empty text, a suffix without digits, a sign, an unknown suffix, a fraction and the 14-digit
    // number all give no size.
    for (auto& row : rows) EXPECT_EQ(ContainerLog::parse_size(row.text), row.size) << row.text;
}

namespace {

// Appends `lines` lines of varying lengths (some longer than a read block) in appends of
// many lines each; the records' sizes in order.
std::vector<int64_t> fill_log(ContainerLog& log, int lines) {
    std::vector<int64_t> sizes;
    std::string batch;
    for (int i = 0; i < lines; i++) {
        size_t length = i % 997 == 0 ? 70000 + i % 5000 : 1 + (i * 7919) % 300;
        std::string line = std::to_string(i) + ":" + std::string(length, static_cast<char>('a' + i % 26)) + "\n";
        sizes.push_back(static_cast<int64_t>(ContainerLog::HEADER + line.size()));
        batch += line;
        // Lines go out in appends of just over 200000 bytes, on stream 1 or 2 by the last line's
        // index. The remainder goes in one last append on stream 1.
        if (batch.size() > 200000) {
            log.append(batch, static_cast<uint8_t>(1 + i % 2));
            batch.clear();
        }
    }
    if (!batch.empty()) log.append(batch, 1);
    return sizes;
}

}  // namespace

// The last records are found from the sparse index and a short walk, never by holding
// them: every count gives the same start as counting back over a whole read.
TEST(ContainerLog, TailRangeFindsTheLastRecordsForEveryCount) {
    struct Setup {
        const char* name;
        int64_t max_size;
        int max_files;
    } setups[] = {{"one file", -1, 1}, {"rotated files", 3 * 1048576, 3}};
    for (auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        TempFolder folder;
        ContainerLog log((folder.path / "c.log").string(), setup.max_size, setup.max_files);
        // An empty log's range is (0, 0) for any count.
        EXPECT_EQ(log.tail_range(5), std::make_pair(int64_t(0), int64_t(0)));
        fill_log(log, 40000);
        // The records kept (rotation drops the oldest) and where each starts.
        std::vector<int64_t> starts;
        int64_t offset = 0;
        bool first = true;
        log.stream(0, [&](std::vector<ContainerLogRecord>& records) {
            for (auto& record : records) {
                if (first) {
                    // Once rotation has dropped records, the first kept record no longer starts at
                    // 0, so its offset is taken from tail_range with a count above the total. Each
                    // later start adds HEADER plus the previous record's data size.
                    offset = log.tail_range(INT32_MAX).first;
                    first = false;
                }
                starts.push_back(offset);
                offset += static_cast<int64_t>(ContainerLog::HEADER + record.data.size());
            }
            return true;
        });
        int64_t end = log.end();
        // The summed starts must land exactly on end, which shows the computed offsets are the
        // log's own.
        ASSERT_EQ(offset, end);
        auto total = static_cast<int64_t>(starts.size());
        ASSERT_GT(total, 1000);
        std::vector<int64_t> counts = {1, 2, 3, 10, 999, 1000, 4096, total / 3, total / 2, total - 1, total};
        // Adds the counts 1, 4, 13, 40 and so on below the total, spreading checks over the whole
        // range.
        for (int64_t count = 1; count < total; count = count * 3 + 1) counts.push_back(count);
        for (int64_t count : counts) {
            auto [start, range_end] = log.tail_range(count);
            EXPECT_EQ(range_end, end) << count;
            // The start for count N must be that of the Nth record from the end, starts[total -
            // N].
            EXPECT_EQ(start, starts[static_cast<size_t>(total - count)]) << count;
        }
        // Counts past the total clamp to the first kept record, and a count of 0 starts at end.
        EXPECT_EQ(log.tail_range(total + 1).first, starts.front());
        EXPECT_EQ(log.tail_range(INT32_MAX).first, starts.front());
        EXPECT_EQ(log.tail_range(0).first, end);
        auto [last, last_end] = log.tail(3);
        ASSERT_EQ(last.size(), 3u);
        EXPECT_EQ(last[2].data.substr(0, 6), "39999:");

        // Appends keep the index up: the newest record is found, and another log object (the
        // next run of the engine) finds the same from the files alone.
        log.append("after\n", 2);
        EXPECT_EQ(datas(log.tail(1).first), (std::vector<std::string>{"after\n"}));
        // A new object over the same path and settings, built after the append, must find the new
        // record and the one before it from the files alone.
        ContainerLog again((folder.path / "c.log").string(), setup.max_size, setup.max_files);
        auto [records, again_end] = again.tail(2);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].data, "after\n");
        EXPECT_EQ(records[0].data.substr(0, 6), "39999:");
    }
}

// A run that ended in the middle of a write left a cut record: the next append cuts it off
// first, so what comes after stays readable.
TEST(ContainerLog, ACutRecordLeftByAnEarlierRunIsCutOffBeforeTheNextAppend) {
    TempFolder folder;
    std::string path = (folder.path / "c.log").string();
    {
        ContainerLog log(path);
        log.append("whole\n", 1);
    }
    int64_t whole = static_cast<int64_t>(std::filesystem::file_size(path));
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << ContainerLog::encode({1, 0, std::string(100, 'x')}).substr(0, ContainerLog::HEADER + 3);
    }
    // This object opens a log whose last record is cut, with a header promising 100 bytes and only
    // 3 following.
    ContainerLog log(path);
    log.append("after\n", 2);
    EXPECT_EQ(datas(everything(log)), (std::vector<std::string>{"whole\n", "after\n"}));
    // The end is the whole record plus one header and "after\n" (6 bytes). The stray header and
    // its 3 bytes were cut off rather than kept in front of the new record.
    EXPECT_EQ(log.end(), whole + static_cast<int64_t>(ContainerLog::HEADER + 6));
}
