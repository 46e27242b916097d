/*
 * Tests DeviceIdentity::getOrCreate against a fake preferences store and a fake secure random
 * source. The id is built from 16 draws, each asked with bound 256, and written as 32 lowercase
 * hex digits under "velmora_client.deviceId". A stored non-empty id is returned unchanged. An id
 * made or read once is cached for the rest of the run. A failure caches nothing, so the next call
 * tries again. The last two tests use the system random source, and one also uses a real settings
 * file in a temporary directory.
 */
#include "app/services/device_identity.h"

#include "common/fakes/fake_backend_clients.h"
#include "common/run_task.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <regex>

namespace velmora::testing {
namespace {

class DeviceIdentityTest : public ::testing::Test {
protected:
    // Both fakes are shared with the code under test, so their recorded values, writes and bounds
    // can be checked after each call.
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::shared_ptr<FakeSecureRandom> random = std::make_shared<FakeSecureRandom>();

    // The id cache is process-wide, so it is cleared on entry and on exit; otherwise a test would
    // get an earlier test's id and never touch its fakes.
    DeviceIdentityTest() { DeviceIdentity::resetCacheForTesting(); }
    ~DeviceIdentityTest() override { DeviceIdentity::resetCacheForTesting(); }

    void sixteenBytes(std::vector<std::uint32_t> bytes)
    {
        // Pads the scripted draws with zeros to the 16 the id needs; for example {7} becomes 7
        // followed by fifteen zeros.
        bytes.resize(16, 0);
        random->values.assign(bytes.begin(), bytes.end());
    }
};

TEST_F(DeviceIdentityTest, MakesAndStoresAnIdOfSixteenBytes)
{
    sixteenBytes({5, 171, 255, 0, 16});
    const std::string id = runTask(DeviceIdentity::getOrCreate(preferences, random));
    // Each byte becomes two digits with a leading zero: 5 is "05", 171 is "ab", 255 is "ff", 0 is
    // "00", 16 is "10", and the eleven padded zeros give 22 '0's, which makes 32 characters in
    // all.
    EXPECT_EQ(id, "05abff0010" + std::string(22, '0'));
    // Sixteen draws, each with bound 256, so each draw is one byte value from 0 to 255.
    EXPECT_EQ(random->bounds, std::vector<std::uint32_t>(16, 256));
    EXPECT_EQ(preferences->values.at("velmora_client.deviceId"), id);
}

TEST_F(DeviceIdentityTest, AStoredEmptyIdCountsAsMissing)
{
    preferences->values["velmora_client.deviceId"] = "";
    sixteenBytes({1});
    const std::string id = runTask(DeviceIdentity::getOrCreate(preferences, random));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(preferences->values.at("velmora_client.deviceId"), id);
}

TEST_F(DeviceIdentityTest, AnIdOfAnEarlierRunIsKeptAndNothingIsWritten)
{
    preferences->values["velmora_client.deviceId"] = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(runTask(DeviceIdentity::getOrCreate(preferences, random)), "0123456789abcdef0123456789abcdef");
    // A stored id is read only: no write, and the random source is never asked.
    EXPECT_EQ(preferences->writes, 0);
    EXPECT_TRUE(random->bounds.empty());
}

TEST_F(DeviceIdentityTest, TheIdOfARunNeverChanges)
{
    sixteenBytes({7});
    const std::string first = runTask(DeviceIdentity::getOrCreate(preferences, random));
    // With the store emptied, any later id can only come from the cache.
    preferences->values.clear();
    // Every later call hands out the cached id, through both entry points (the cache
    // once lost its text from the third call on).
    auto context = std::make_shared<PlatformContext>();
    context->preferences = preferences;
    context->secureRandom = random;
    // The argument-free overload takes its preferences and random source from the current
    // PlatformContext.
    PlatformContext::setCurrent(context);
    for (int call = 2; call <= 5; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(runTask(DeviceIdentity::getOrCreate(preferences, random)), first);
        EXPECT_EQ(runTask(DeviceIdentity::getOrCreate()), first);
    }
    // Cleared so that no later test runs with this context installed.
    PlatformContext::setCurrent(nullptr);
    EXPECT_EQ(preferences->writes, 1);
}

TEST_F(DeviceIdentityTest, FailuresPassOnAndTheNextCallTriesAgain)
{
    preferences->failWrites = true;
    sixteenBytes({});
    // The first call fails on the write, so nothing is cached.
    EXPECT_THROW(runTask(DeviceIdentity::getOrCreate(preferences, random)), std::runtime_error);
    preferences->failWrites = false;
    random->values.clear();
    // Writes work again, but with the fake's values emptied the draw itself fails, which also
    // passes on as runtime_error.
    EXPECT_THROW(runTask(DeviceIdentity::getOrCreate(preferences, random)), std::runtime_error);
    sixteenBytes({9});
    EXPECT_EQ(runTask(DeviceIdentity::getOrCreate(preferences, random)).substr(0, 2), "09");
}

TEST_F(DeviceIdentityTest, TheSystemSourceGivesLowercaseHex)
{
    auto context = std::make_shared<PlatformContext>();
    context->preferences = preferences;
    context->secureRandom = std::make_shared<SystemSecureRandom>();
    PlatformContext::setCurrent(context);
    const std::string id = runTask(DeviceIdentity::getOrCreate());
    PlatformContext::setCurrent(nullptr);
    // Exactly 32 characters, each a digit or a lowercase letter from a to f.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
}

TEST_F(DeviceIdentityTest, TheIdOutlivesTheRunInThePreferencesFile)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/velmora_client.conf";
    auto system = std::make_shared<SystemSecureRandom>();
    const std::string first = runTask(DeviceIdentity::getOrCreate(std::make_shared<SettingsPreferences>(file), system));
    // With the cache cleared, the only place the id can come from is the file written above.
    DeviceIdentity::resetCacheForTesting(); // a new run
    auto reopened = std::make_shared<SettingsPreferences>(file);
    EXPECT_EQ(reopened->getString("velmora_client.deviceId"), first);
    EXPECT_EQ(runTask(DeviceIdentity::getOrCreate(reopened, system)), first);
}

} // namespace
} // namespace velmora::testing
