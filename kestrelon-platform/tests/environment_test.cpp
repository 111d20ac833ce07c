/*
 * Checks that the environment wrapper tells an empty variable from an unset one, both when built
 * from a given map and when read from the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrelon/platform/environment.hpp"

using kestrelon::platform::Environment;

TEST(Environment, KeepsSetButEmptyApartFromUnset) {
    Environment environment({{"EMPTY", ""}, {"FULL", "value"}});

    EXPECT_EQ(environment.get("EMPTY"), "");
    EXPECT_EQ(environment.get_non_empty("EMPTY"), std::nullopt);
    EXPECT_EQ(environment.get("MISSING"), std::nullopt);
    EXPECT_EQ(environment.get_non_empty("FULL"), "value");

    environment.unset("FULL");
    EXPECT_EQ(environment.get("FULL"), std::nullopt);
}

TEST(Environment, ReadsTheProcessEnvironmentIncludingEqualsSignsInValues) {
    ::setenv("KESTRELON_ENV_TEST", "a=b", 1);
    ::setenv("KESTRELON_ENV_EMPTY", "", 1);
    auto environment = Environment::from_process();
    // Only the first equals sign of an entry splits name from value, so the later one stays in
    // "a=b".
    EXPECT_EQ(environment.get("KESTRELON_ENV_TEST"), "a=b");
    EXPECT_EQ(environment.get("KESTRELON_ENV_EMPTY"), "");
}
