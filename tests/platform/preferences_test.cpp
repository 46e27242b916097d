/*
 * Checks that SettingsPreferences keeps strings across instances opened on one file and reports a
 * failed write by returning false. Also checks that SystemSecureRandom.nextInt stays below its
 * bound and rejects a bound of zero.
 */
#include "platform/preferences.h"
#include "platform/secure_random.h"

#include "common/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace velmora {
namespace {

TEST(SettingsPreferences, StoresRemovesAndSurvivesReopening)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.conf");
    {
        SettingsPreferences prefs(path);
        EXPECT_EQ(prefs.getString("velmora_client.deviceId"), std::nullopt);
        EXPECT_TRUE(testing::runTask(prefs.setString("velmora_client.deviceId", "0a1b")));
        EXPECT_TRUE(testing::runTask(prefs.setString("velmora_client.venue", R"({"code":"Şube 1"})")));
        EXPECT_EQ(prefs.getString("velmora_client.deviceId"), "0a1b");
    }
    SettingsPreferences reopened(path);
    EXPECT_EQ(reopened.getString("velmora_client.deviceId"), "0a1b");
    EXPECT_EQ(reopened.getString("velmora_client.venue"), R"({"code":"Şube 1"})");
    EXPECT_TRUE(testing::runTask(reopened.remove("velmora_client.venue")));
    EXPECT_EQ(reopened.getString("velmora_client.venue"), std::nullopt);
    EXPECT_EQ(SettingsPreferences(path).getString("velmora_client.venue"), std::nullopt);
}

TEST(SettingsPreferences, ReportsAStoreThatCannotBeWritten)
{
    // Nothing can be created under /proc, so the write fails and setString returns false.
    SettingsPreferences prefs("/proc/velmora-cannot-write/prefs.conf");
    EXPECT_FALSE(testing::runTask(prefs.setString("k", "v")));
}

TEST(SystemSecureRandom, StaysBelowTheBound)
{
    SystemSecureRandom random;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto v = random.nextInt(256);
        ASSERT_LT(v, 256u);
        seen.insert(v);
    }
    // With 2000 draws over 256 possible values, more than 200 distinct results shows the output is
    // spread out.
    EXPECT_GT(seen.size(), 200u); // not stuck on a few values
    EXPECT_EQ(random.nextInt(1), 0u);
    EXPECT_THROW(random.nextInt(0), std::invalid_argument);
}

} // namespace
} // namespace velmora
