/*
 * Tests the engine failure record: how failure codes map to integer values and camel-case names,
 * how start_failure keeps known codes and turns unknown ones into SETUP, and the JSON failure file
 * that ContainerEngineFailure writes to and reads from the engine_failure path of ContainerPaths.
 * The write tests fix the key order, the file mode and how fractional seconds are trimmed. The
 * read tests show that any JSON object gives a record with per-field fallbacks, while non-objects
 * and unparsable text give none. A write into a folder that doesn't exist must be logged through
 * EngineLog, not thrown.
 */
#include "engine/ContainerEngineFailure.h"

#include <regex>

#include "base/Time.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::TempFolder;

// Each code must keep its integer value, because that value is what start_failure receives, and
// must round-trip through its name.
TEST(EngineFailureCode, Names) {
    struct Case { EngineFailureCode code; int value; const char* name; };
    for (auto& row : std::vector<Case>{{EngineFailureCode::FOLDER_IN_USE, 0, "folderInUse"},
                                       {EngineFailureCode::SOCKET_IN_USE, 1, "socketInUse"},
                                       {EngineFailureCode::SOCKET_PATH_TOO_LONG, 2, "socketPathTooLong"},
                                       {EngineFailureCode::FOLDER_NOT_SHARED, 3, "folderNotShared"},
                                       {EngineFailureCode::CANT_LISTEN, 4, "cantListen"},
                                       {EngineFailureCode::SETUP, 5, "setup"}}) {
        EXPECT_EQ(static_cast<int>(row.code), row.value);
        EXPECT_STREQ(to_name(row.code), row.name);
        EXPECT_EQ(failure_code_from_name(row.name), row.code);
    }
    // Name lookup is exact: an empty string, a different case or snake case all fall back to
    // SETUP, and so does a missing name.
    for (auto* other : {"", "FolderInUse", "folder_in_use", "unknown"})
        EXPECT_EQ(failure_code_from_name(other), EngineFailureCode::SETUP) << other;
    EXPECT_EQ(failure_code_from_name(std::nullopt), EngineFailureCode::SETUP);
}

TEST(EngineStartError, StartFailureKeepsKnownCodes) {
    struct Case { int given; EngineFailureCode code; };
    for (auto& row : std::vector<Case>{{0, EngineFailureCode::FOLDER_IN_USE},
                                       {1, EngineFailureCode::SOCKET_IN_USE},
                                       {2, EngineFailureCode::SOCKET_PATH_TOO_LONG},
                                       {3, EngineFailureCode::FOLDER_NOT_SHARED},
                                       {4, EngineFailureCode::CANT_LISTEN},
                                       {5, EngineFailureCode::SETUP},
                                       {6, EngineFailureCode::SETUP},
                                       {-1, EngineFailureCode::SETUP}}) {
        // Casting the out-of-range integers 6 and -1 to the enum checks that start_failure maps
        // unknown values to SETUP instead of keeping them; the message comes back unchanged
        // through what().
        auto error = start_failure(static_cast<EngineFailureCode>(row.given), "why");
        EXPECT_EQ(error.code(), row.code) << row.given;
        EXPECT_STREQ(error.what(), "why");
    }
}

TEST(ContainerEngineFailure, WritesKeysInOrder) {
    TempFolder folder;
    ContainerPaths paths(folder.path());
    // 2024-02-03T04:05:06.25Z and a whole second.
    ContainerEngineFailure(EngineFailureCode::SOCKET_IN_USE, "Another one runs.", 1706933106250000).write(paths);
    EXPECT_EQ(Testing::read_text(paths.engine_failure()),
              R"({"code":"socketInUse","message":"Another one runs.","time":"2024-02-03T04:05:06.25Z"})");
    // The failure file must be readable and writable by its owner only.
    EXPECT_EQ(Testing::mode_of(paths.engine_failure()), 0600u);
    // A time with zero microseconds is written with no fractional part, and the second write
    // replaces the first file's content.
    ContainerEngineFailure(EngineFailureCode::SETUP, "x", 1706933106000000).write(paths);
    EXPECT_EQ(Testing::read_text(paths.engine_failure()),
              R"({"code":"setup","message":"x","time":"2024-02-03T04:05:06Z"})");
}

// Without an explicit time, the constructor stamps real_time_us(), so the stamp falls between
// readings taken before and after.
TEST(ContainerEngineFailure, TimeIsTheMomentOfConstruction) {
    int64_t before = real_time_us();
    ContainerEngineFailure failure(EngineFailureCode::CANT_LISTEN, "m");
    EXPECT_GE(failure.time, before);
    EXPECT_LE(failure.time, real_time_us());
}

TEST(ContainerEngineFailure, ReadsBack) {
    TempFolder folder;
    ContainerPaths paths(folder.path());
    // When no file exists, read returns an empty result, not a default record.
    EXPECT_FALSE(ContainerEngineFailure::read(paths));

    ContainerEngineFailure(EngineFailureCode::FOLDER_IN_USE, "in use", 1706933106250000).write(paths);
    auto failure = ContainerEngineFailure::read(paths);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailureCode::FOLDER_IN_USE);
    EXPECT_EQ(failure->message, "in use");
    // The ".25" fraction parses back to the exact microsecond count.
    EXPECT_EQ(failure->time, 1706933106250000);
}

TEST(ContainerEngineFailure, ReadCases) {
    // time_now marks rows whose time is missing or unreadable, where read must substitute a time
    // no earlier than just before the call; the other rows must carry their time string as
    // microseconds.
    struct Case { std::string file; bool found; EngineFailureCode code; std::string message; bool time_now; };
    // Unknown code names become SETUP and wrong-typed fields fall back to defaults such as an
    // empty message, while an array, a bare string, broken JSON and an empty file give no record
    // at all.
    for (auto& row : std::vector<Case>{
             {R"({"code":"folderNotShared","message":"m","time":"2024-01-01T00:00:00Z"})", true,
              EngineFailureCode::FOLDER_NOT_SHARED, "m", false},
             {R"({"code":"whatever","message":"m","time":"2024-01-01T00:00:00Z"})", true, EngineFailureCode::SETUP,
              "m", false},
             {R"({"time":"not a time"})", true, EngineFailureCode::SETUP, "", true},
             {R"({"code":4,"message":7})", true, EngineFailureCode::SETUP, "", true},
             {R"({})", true, EngineFailureCode::SETUP, "", true},
             {R"(["setup"])", false, EngineFailureCode::SETUP, "", false},
             {R"("setup")", false, EngineFailureCode::SETUP, "", false},
             {"{broken", false, EngineFailureCode::SETUP, "", false},
             {"", false, EngineFailureCode::SETUP, "", false},
         }) {
        // A fresh folder per row keeps one row's file from being read in the next row.
        TempFolder folder;
        ContainerPaths paths(folder.path());
        Testing::write_text(paths.engine_failure(), row.file);
        int64_t before = real_time_us();
        auto failure = ContainerEngineFailure::read(paths);
        ASSERT_EQ(failure.has_value(), row.found) << row.file;
        if (!failure) continue;
        EXPECT_EQ(failure->code, row.code) << row.file;
        EXPECT_EQ(failure->message, row.message) << row.file;
        // 1704067200000000 is the microsecond form of the time string shared by the rows that have
        // a valid time.
        if (row.time_now) EXPECT_GE(failure->time, before) << row.file;
        else EXPECT_EQ(failure->time, 1704067200000000) << row.file;
    }
}

TEST(ContainerEngineFailure, WriteFailureIsLoggedAndDropped) {
    TempFolder folder;
    // Engine log output goes to a file so the error line can be checked; restore_standard_output
    // afterwards returns later tests to standard output.
    EngineLog::redirect(folder / "engine.log");
    // The "missing" parent folder is never created, so write can't create the failure file.
    ContainerPaths paths(folder / "missing/Engine");
    EXPECT_NO_THROW(ContainerEngineFailure(EngineFailureCode::SETUP, "m").write(paths));
    EngineLog::restore_standard_output();
    std::string log = Testing::read_text(folder / "engine.log");
    EXPECT_NE(log.find("Torka's container engine: internal error: the failure file couldn't be written: "),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace Torka::Containers
