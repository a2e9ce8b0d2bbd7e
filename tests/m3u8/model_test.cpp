#include <gtest/gtest.h>
#include "m3u8/m3u8.h"
TEST(Dummy, X) {}
