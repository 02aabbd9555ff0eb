#include "containers/ContainerLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Torka::Containers;

namespace {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/container-log-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

std::vector<std::string> datas(const std::vector<ContainerLogRecord>& records) {
    std::vector<std::string> out;
    for (auto& record : records) out.push_back(record.data);
    return out;
}

std::vector<ContainerLogRecord> everything(ContainerLog& log, int64_t from = 0, size_t batch = 1048576) {
    std::vector<ContainerLogRecord> all;
    log.stream(from, [&](std::vector<ContainerLogRecord>& records) {
        all.insert(all.end(), records.begin(), records.end());
        return true;
    }, batch);
    return all;
}

}  // namespace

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
    EXPECT_EQ(datas(everything(log, 0, 64)), (std::vector<std::string>{"s\n", big, "t\n"}));
}

TEST(ContainerLog, StoppedReadsGiveNoOffset) {
    TempFolder folder;
    ContainerLog log((folder.path / "c.log").string());
    log.append("a\n", 1);
    EXPECT_FALSE(log.stream(0, [](auto&) { return false; }).has_value());
}

TEST(ContainerLog, RotationKeepsMaxFilesAndOffsetsStayValid) {
    TempFolder folder;
    std::string path = (folder.path / "c.log").string();
    // Each append of "nn\n" is one record of 13 + 3 bytes; the limit holds two.
    ContainerLog log(path, 32, 3);
    int64_t after_first = 0;
    for (int i = 10; i < 20; i++) {
        log.append(std::to_string(i) + "\n", 1);
        if (i == 10) after_first = log.end();
    }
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
    EXPECT_EQ(datas(everything(log, end)), (std::vector<std::string>{"20\n"}));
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
    for (auto& row : rows) EXPECT_EQ(ContainerLog::parse_size(row.text), row.size) << row.text;
}
