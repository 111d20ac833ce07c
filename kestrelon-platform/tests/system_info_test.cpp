/*
 * Compares the reported platform, architecture and host name with what uname() returns on the
 * running machine, so no expected value but "linux" is fixed here.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "kestrelon/platform/system_info.hpp"

using namespace kestrelon::platform;

TEST(SystemInfo, ReportsTheRealPlatformAndMachine) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(platform_name(), "linux");
    EXPECT_EQ(architecture_name(), names.machine);
}

TEST(SystemInfo, ReportsTheKernelsHostName) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(host_name(), std::optional<std::string>(names.nodename));
}
