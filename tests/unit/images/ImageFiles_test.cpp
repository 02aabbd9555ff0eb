/*
 * Checks two file readers from ImageFiles on a scratch folder made for each test and removed after
 * it: head returns at most the asked-for number of leading bytes, and read_json returns nothing
 * for a missing file, while head throws std::system_error for one.
 */
#include "images/ImageFiles.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace Torka::Containers {
namespace {

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps each test's folder separate from any other folder with this
        // prefix.
        folder = std::filesystem::temp_directory_path() / ("image-files-test-" + random_hex(6));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string path(const std::string& name) { return (folder / name).string(); }
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
    std::filesystem::path folder;
};

TEST_F(Scratch, HeadAndReadJson) {
    write("small", "ab");
    EXPECT_EQ(ImageFiles::head(path("small"), 4), "ab");
    write("doc", R"({"a": 1})");
    EXPECT_EQ(ImageFiles::read_json(path("doc")), Json({{"a", 1}}));
    EXPECT_EQ(ImageFiles::read_json(path("missing")), std::nullopt);
    EXPECT_THROW(ImageFiles::head(path("missing"), 4), std::system_error);
}

}  // namespace
}  // namespace Torka::Containers
