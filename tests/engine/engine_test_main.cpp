// Test entry point for the engine: no application object here, the engine makes its own
// (a widget application) as a host's process would have it.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
