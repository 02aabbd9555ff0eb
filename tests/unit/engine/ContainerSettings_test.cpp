/*
 * Tests of ContainerSettings' standard memory and processor counts, its load from the engine
 * folder's settings file, and its save. load falls back to the standard value for both fields when
 * either field is missing or unusable, and it never writes the file. save creates missing folders
 * and writes compact JSON that load reads back.
 */
#include "engine/ContainerSettings.h"

#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::TempFolder;

TEST(ContainerSettings, StandardProcessorsFollowTheHost) {
    struct Case { int host, cpus; };
    // standard_for gives 4096 MB and half the host's processors, rounded down, with a floor of 2.
    // For example, 5 processors give 2, 7 give 3 and 16 give 8.
    for (auto& row : std::vector<Case>{{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {16, 8}}) {
        auto settings = ContainerSettings::standard_for(row.host);
        EXPECT_EQ(settings.memory_mb, 4096);
        EXPECT_EQ(settings.cpus, row.cpus) << row.host;
    }
    EXPECT_EQ(ContainerSettings::standard().cpus, ContainerSettings::standard_for(ContainerSettings::host_processors()).cpus);
}

TEST(ContainerSettings, LoadTakesOnlyUsableValues) {
    auto standard = ContainerSettings::standard();
    struct Case { std::optional<std::string> file; int memory_mb, cpus; };
    // Memory must be at least 512 and cpus at least 1. Numbers inside strings are parsed,
    // including the hex "0x800" as 2048, but not with a unit suffix. Fractions are truncated:
    // 2048.9 gives 2048. Booleans, an overlarge number, an array, invalid text and an empty file
    // all give the standard values, and unknown keys are ignored.
    for (auto& row : std::vector<Case>{
             {std::nullopt, standard.memory_mb, standard.cpus},
             {R"({"memoryMB":512,"cpus":1})", 512, 1},
             {R"({"memoryMB":511,"cpus":1})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":8192,"cpus":0})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":8192,"cpus":-2})", standard.memory_mb, standard.cpus},
             {R"({"cpus":4})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":8192})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":"8192","cpus":"4"})", 8192, 4},
             {R"({"memoryMB":"0x800","cpus":"3"})", 2048, 3},
             {R"({"memoryMB":"8192MB","cpus":4})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":2048.9,"cpus":2.5})", 2048, 2},
             {R"({"memoryMB":true,"cpus":4})", standard.memory_mb, standard.cpus},
             {R"({"memoryMB":4294967808,"cpus":4})", standard.memory_mb, standard.cpus},
             {R"([512, 1])", standard.memory_mb, standard.cpus},
             {"not json", standard.memory_mb, standard.cpus},
             {"", standard.memory_mb, standard.cpus},
             {R"({"cpus":6,"memoryMB":16384,"other":1})", 16384, 6},
         }) {
        // Each row gets a fresh folder, so a file from an earlier row can't be loaded.
        TempFolder folder;
        ContainerPaths paths(folder.path());
        if (row.file) Testing::write_text(paths.settings(), *row.file);
        auto settings = ContainerSettings::load(paths);
        EXPECT_EQ(settings.memory_mb, row.memory_mb) << row.file.value_or("(none)");
        EXPECT_EQ(settings.cpus, row.cpus) << row.file.value_or("(none)");
        // load never writes the file.
        if (row.file) EXPECT_EQ(Testing::read_text(paths.settings()), *row.file);
        else EXPECT_FALSE(std::ifstream(paths.settings()).good());
    }
}

// save makes the missing parents "new" and "Engine" with mode 0700. It writes the file with mode
// 0600, with memoryMB before cpus and no spaces.
TEST(ContainerSettings, SaveMakesTheFolderAndWritesCompactJson) {
    TempFolder folder;
    ContainerPaths paths(folder / "new/Engine");
    ContainerSettings(2048, 3).save(paths);
    EXPECT_EQ(Testing::read_text(paths.settings()), R"({"memoryMB":2048,"cpus":3})");
    EXPECT_EQ(Testing::mode_of(paths.settings()), 0600u);
    EXPECT_EQ(Testing::mode_of(paths.root()), 0700u);
    auto loaded = ContainerSettings::load(paths);
    EXPECT_EQ(loaded.memory_mb, 2048);
    EXPECT_EQ(loaded.cpus, 3);
}

TEST(ContainerSettings, SaveRaisesTheWriteError) {
    TempFolder folder;
    Testing::write_text(folder / "file", "");
    // A regular file where a folder should be makes save throw std::system_error rather than fail
    // silently.
    EXPECT_THROW(ContainerSettings(2048, 3).save(ContainerPaths(folder / "file/Engine")), std::system_error);
}

}  // namespace
}  // namespace Torka::Containers
