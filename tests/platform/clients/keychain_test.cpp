// The OS secret store through QtKeychain. Run twice by CTest: as is (normally no secret
// service is reachable, so the memory fallback is what runs) and inside a private session
// bus with gnome-keyring's secret service (VELMORA_EXPECT_SECRET_SERVICE=1).

#include "common/run_task.h"
#include "plugins/auth/secret_store.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {

using testing::runTask;

bool expectService()
{
    const char* flag = std::getenv("VELMORA_EXPECT_SECRET_SERVICE");
    return flag && std::string(flag) == "1";
}

TEST(KeychainSecretStore, KeepsTheSecretWhereTheOsAllows)
{
    const std::string key = "test:" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    auto store = auth::makeKeychainSecretStore("velmora_client_test");
    EXPECT_FALSE(runTask(store->read(key)));
    runTask(store->write(key, R"({"uid":"u","refreshToken":"r"})"));
    EXPECT_EQ(runTask(store->read(key)), R"({"uid":"u","refreshToken":"r"})");

    // Another store object (a restart) sees the secret only where the OS keeps it.
    auto later = auth::makeKeychainSecretStore("velmora_client_test");
    const auto seen = runTask(later->read(key));
    if (expectService()) {
        EXPECT_TRUE(store->isPersistent());
        EXPECT_EQ(seen, R"({"uid":"u","refreshToken":"r"})");
    } else if (!store->isPersistent()) {
        EXPECT_FALSE(seen); // memory only: a restart signs in anew
    }
    runTask(store->remove(key));
    EXPECT_FALSE(runTask(store->read(key)));
    EXPECT_FALSE(runTask(auth::makeKeychainSecretStore("velmora_client_test")->read(key)));
}

} // namespace
} // namespace velmora
