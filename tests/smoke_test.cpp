/*
 * Proves that the library links, by comparing one of its values with itself.
 */
#include <gtest/gtest.h>
#include "tracing.h"
TEST(Smoke, Links) { EXPECT_EQ(dsncmp(&FFPADDING, &FFPADDING), 0); }
