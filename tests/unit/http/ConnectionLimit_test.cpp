#include "http/ConnectionLimit.h"

#include <gtest/gtest.h>

#include <memory>

namespace Torka::Containers {
namespace {

TEST(ConnectionLimit, SlotsComeBackAndMayOutliveTheLimit) {
    std::shared_ptr<void> kept;
    {
        ConnectionLimit limit(2);
        auto first = limit.try_take();
        kept = limit.try_take();
        EXPECT_TRUE(first && kept);
        EXPECT_FALSE(limit.try_take());
        EXPECT_EQ(limit.in_use(), 2u);
        first.reset();
        EXPECT_EQ(limit.in_use(), 1u);
        EXPECT_TRUE(limit.try_take());  // taken and given back at once
        EXPECT_EQ(limit.in_use(), 1u);
    }
    kept.reset();  // after the limit is gone
}

}  // namespace
}  // namespace Torka::Containers
