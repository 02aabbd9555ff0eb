#include "base/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace Torka::Containers {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// A descriptor closed twice may close an unrelated file that took its number in between:
// each owner closes exactly the descriptor it holds, once.
TEST(UniqueFd, ClosesOnceWhereverItIsHandedTo) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    int fd = fds[0];
    {
        UniqueFd first(fd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fd);
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        third = std::move(third);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, ResetClosesTheOldAndReleaseKeepsItOpen) {
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    UniqueFd owner(a[0]);
    owner.reset(b[0]);
    EXPECT_FALSE(is_open(a[0]));
    EXPECT_TRUE(is_open(b[0]));
    EXPECT_EQ(owner.release(), b[0]);
    EXPECT_FALSE(owner);
    owner.reset();
    EXPECT_TRUE(is_open(b[0]));
    for (int fd : {a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace Torka::Containers
