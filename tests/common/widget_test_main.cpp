// Entry point of the screen tests: environment variables from the command line, a
// widget application on the offscreen platform (unless the environment names another),
// then GoogleTest.
#include "common/test_environment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    velmora::testing::applyEnvironmentArguments(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
