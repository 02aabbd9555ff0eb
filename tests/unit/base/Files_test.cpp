/*
 * Exercises the base file helpers on real files in a fresh temporary folder for each test:
 * deleting a tree that holds a link to a folder outside it, and moving a finished part file to its
 * final name. SetUp creates the folder and TearDown removes everything under it.
 */
#include "base/Files.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace Torka::Containers {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random_hex suffix gives each test its own folder, so runs never share files.
        folder = std::filesystem::temp_directory_path() / ("files-test-" + random_hex(6));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string path(const std::string& name) { return (folder / name).string(); }
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
    std::filesystem::path folder;
};

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
    std::filesystem::create_directories(folder / "keep");
    write("keep/file", "x");
    std::filesystem::create_directories(folder / "tree/sub");
    write("tree/sub/file", "y");
    // The link points at keep, outside the tree; keep/file surviving shows the delete removed the
    // link itself instead of descending through it.
    std::filesystem::create_directory_symlink(folder / "keep", folder / "tree/link");
    delete_folder(path("tree"));
    EXPECT_FALSE(std::filesystem::exists(folder / "tree"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep/file"));
    // delete_folder leaves files alone; remove_tree of a missing path fails.
    delete_folder(path("keep/file"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep/file"));
    EXPECT_THROW(remove_tree(path("nothing")), std::system_error);
}

TEST_F(FilesTest, PlaceNeverOverwrites) {
    write("first.part", "content");
    place_file(path("first.part"), path("blob"));
    EXPECT_FALSE(std::filesystem::exists(folder / "first.part"));
    write("second.part", "other");
    // The blob already exists here: the second part file is still taken away, but the blob keeps
    // the first content, as the read below shows.
    place_file(path("second.part"), path("blob"));
    EXPECT_FALSE(std::filesystem::exists(folder / "second.part"));
    std::ifstream in(path("blob"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "content");
    EXPECT_THROW(place_file(path("missing.part"), path("blob2")), std::system_error);
}

}  // namespace
}  // namespace Torka::Containers
