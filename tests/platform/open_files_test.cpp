#include "core/platform/open_files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace ternivaldo::platform {
namespace {

// The test process may lower its own soft limit and raise it again: only the hard limit is fixed.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit start{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
    if (start.rlim_max == RLIM_INFINITY || start.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = start;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_open_file_limit(), start.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, start.rlim_max);
    EXPECT_EQ(now.rlim_max, start.rlim_max);
    EXPECT_EQ(raise_open_file_limit(), start.rlim_max) << "already at the hard limit";
}

}  // namespace
}  // namespace ternivaldo::platform
