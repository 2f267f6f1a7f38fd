/*
 * Pins the version text, so a version change must be made here too.
 */
#include "core/common/constants.hpp"
#include <gtest/gtest.h>
TEST(Constants, VersionIsTheBuildVersion) { EXPECT_EQ(ternivaldo::kAppVersion, "0.3.17"); }
