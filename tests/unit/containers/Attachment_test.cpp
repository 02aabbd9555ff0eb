#include "containers/Attachment.h"

#include <gtest/gtest.h>

#include <string>

using namespace Torka::Containers;

TEST(Attachment, FramesCarryTheStreamAndTheBigEndianLength) {
    std::string frame = Attachment::frame("hello", 2);
    EXPECT_EQ(frame, std::string("\x02\0\0\0\0\0\0\x05hello", 13));
    EXPECT_EQ(Attachment::frame(std::string(300, 'x'), 1).substr(0, 8), std::string("\x01\0\0\0\0\0\x01\x2c", 8));
}
