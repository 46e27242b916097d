// Test entry point: environment variables from the command line, a Qt application
// object for event loops, then GoogleTest.
#include "common/test_environment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    velmora::testing::applyEnvironmentArguments(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
