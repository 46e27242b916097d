// The support, wire and platform libraries are shared: a library loaded at run time (the
// application library, a plug-in) sees the same current context and default backend app
// as the executable that set them. With static copies it would see none.
#include "platform/deployment.h"
#include "platform/firebase_app.h"
#include "platform/platform_context.h"

#include <QLibrary>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Probe = const void* (*)();

TEST(ProcessWideObjects, ALoadedLibrarySeesTheExecutablesContextAndDefaultApp)
{
    QLibrary probeLibrary(QStringLiteral(VELMORA_PROCESS_WIDE_PROBE));
    ASSERT_TRUE(probeLibrary.load()) << probeLibrary.errorString().toStdString();
    auto currentContext = reinterpret_cast<Probe>(probeLibrary.resolve("probe_current_context"));
    auto defaultApp = reinterpret_cast<Probe>(probeLibrary.resolve("probe_default_app"));
    ASSERT_TRUE(currentContext && defaultApp);

    EXPECT_EQ(currentContext(), nullptr);
    auto context = std::make_shared<PlatformContext>();
    PlatformContext::setCurrent(context);
    EXPECT_EQ(currentContext(), context.get());

    ASSERT_FALSE(FirebaseApp::hasDefaultApp());
    const auto app = FirebaseApp::initializeDefault(DeploymentSettings::parse(
        R"({"backend": {"apiKey": "k", "appId": "a", "projectId": "demo-velmora",
                        "databaseURL": "https://demo-velmora.firebaseio.com"}})",
        "test"));
    EXPECT_EQ(defaultApp(), app.get());

    PlatformContext::setCurrent(nullptr);
    EXPECT_EQ(currentContext(), nullptr);
}

} // namespace
} // namespace velmora
