// Test entry point for the engine: no application object here, the engine makes its own
// (a widget application) as a host's process would have it. The environment is set here,
// before Qt or fontconfig read it: the offscreen platform, the tests' own configuration and
// cache folders, the null audio output, and a fontconfig setup of the tests' own.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", VELMORA_TEST_FONTCONFIG_FILE, 1);
    setenv("XDG_CONFIG_HOME", VELMORA_TEST_HOME "/config", 1);
    setenv("XDG_CACHE_HOME", VELMORA_TEST_HOME "/cache", 1);
    setenv("VELMORA_AUDIO_OUTPUT", "null", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
