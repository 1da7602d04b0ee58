#include <gtest/gtest.h>
TEST(Shading, Placeholder) {}
