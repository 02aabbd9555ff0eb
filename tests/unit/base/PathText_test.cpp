#include "base/PathText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

TEST(PathText, FolderNameAndJoin) {
    struct Case { std::string path, folder, name; };
    for (auto& row : std::vector<Case>{
             {"/a/b/c", "/a/b", "c"},
             {"/a/b/c/", "/a/b", "c"},
             {"/a", "/", "a"},
             {"/", "/", "/"},
             {"a", ".", "a"},
             {"a//b", "a", "b"},
         }) {
        EXPECT_EQ(folder_of(row.path), row.folder) << row.path;
        EXPECT_EQ(name_of(row.path), row.name) << row.path;
    }
    EXPECT_EQ(join_path("/a/", "/b"), "/a/b");
    EXPECT_EQ(join_path("/", "b"), "/b");
    EXPECT_EQ(join_path("", "b"), "b");
}

}  // namespace
}  // namespace Torka::Containers
