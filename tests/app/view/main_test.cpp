/*
 * Start-up tests for velmora::main, driven through three injected hooks: backend initialisation,
 * presenting the root widget and making the audio gateway. Each hook appends to steps, so the
 * tests check both the order of start-up and the point where it stops. The presented root owns the
 * app, whose router, venue view-model and gateway are then inspected. A failing backend, or a
 * second run on the same configuration folder, must end start-up before any screen appears.
 */
#include "app/main.h"

#include "app/router/router.h"
#include "app/services/device_identity.h"
#include "app_fixture.h"
#include "common/run_task.h"
#include "platform/platform_context.h"

#include <QLocale>
#include <QPointer>
#include <QTemporaryDir>

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

// Start-up on fakes: the current platform context holds the fake preferences, document
// database and clock; the gateway factory hands out the scripted gateway.
struct MainFixture : AppFixture {
    std::vector<std::string> steps;
    std::unique_ptr<QWidget> root;
    FakeAudioSource* gateway = nullptr;

    MainFixture() { preferences->values[DeviceIdentity::kPreferenceKey] = kTestDevice; }
    // Releases the root widget in the destructor body, before AppFixture's destructor restores the
    // previous platform context.
    ~MainFixture() { root.reset(); }

    // The gateway made here copies the fixture source's venues and claim answers, so branches and
    // claims queued on source reach it. Steps records how many claims source itself had seen at
    // that point.
    QCoro::Task<void> start(bool backendFails = false)
    {
        return velmora::main(
            [this, backendFails]() -> QCoro::Task<void> {
                steps.push_back("backend");
                if (backendFails)
                    throw std::runtime_error("no deployment settings");
                co_return;
            },
            [this](std::unique_ptr<QWidget> presented) {
                root = std::move(presented);
                // What the first frame shows.
                steps.push_back("present " + app().router().location());
            },
            [this]() -> std::unique_ptr<AudioSource> {
                steps.push_back("gateway claims=" + std::to_string(source.claims.size()));
                auto made = std::make_unique<FakeAudioSource>(clock);
                made->venuesByCode = source.venuesByCode;
                made->claimAnswers = source.claimAnswers;
                gateway = made.get();
                return made;
            });
    }
    // Only valid once start has presented a root; the cast throws std::bad_cast if the root is not
    // a VelmoraClientApp.
    VelmoraClientApp& app() { return dynamic_cast<VelmoraClientApp&>(*root); }
    QString firstPage() { return app().router().navigator().page()->objectName(); }
};

class MainTest : public ::testing::Test, public MainFixture {};

TEST_F(MainTest, WithAStoredBranchTheFirstScreenShowsTheClaim)
{
    struct Case {
        const char* name;
        std::optional<ClaimResult> claim;
        bool blocked;
    };
    for (const Case& c : {Case{"held", std::nullopt, false},
                          Case{"held elsewhere", ClaimResult::heldByAnotherDevice(), true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fixture, whose constructor makes its own context current and
        // whose destructor restores the test's context.
        MainFixture t;
        t.storeBranch();
        if (c.claim)
            t.source.queueClaim(*c.claim);
        runTask(t.start());
        EXPECT_EQ(t.steps, (std::vector<std::string>{"backend", "gateway claims=0", "present /player"}));
        ASSERT_NE(t.gateway, nullptr);
        EXPECT_EQ(t.gateway->claims.size(), 1u); // settled before the root was shown
        EXPECT_EQ(&t.app().audioSource(), t.gateway);
        EXPECT_TRUE(t.app().venueVm().venue().has_value());
        EXPECT_EQ(t.app().venueVm().isBlocked(), c.blocked);
        EXPECT_EQ(t.app().router().location(), "/player");
        EXPECT_EQ(t.firstPage().toStdString(), "player_route");
        EXPECT_EQ(t.app().title(), QStringLiteral("Dunaro Şube"));
        EXPECT_EQ(t.app().locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    }
}

TEST_F(MainTest, WithoutOneTheFirstScreenIsRegisterAlsoBeforeTheFlagAnswers)
{
    // The maintenance flag is on before start, yet the first frame still shows the register page.
    // Only after the window is shown and the snapshot is delivered does the router move to
    // maintenance.
    firestore->set(kSettingsPath, {{"isUnderMaintain", true}});
    runTask(start());
    EXPECT_EQ(steps, (std::vector<std::string>{"backend", "gateway claims=0", "present /register"}));
    EXPECT_TRUE(gateway->claims.empty());
    EXPECT_EQ(firstPage().toStdString(), "register_page");
    showAt(*root, 1280, 720);
    deliver();
    EXPECT_EQ(app().router().location(), "/maintenance");
}

TEST_F(MainTest, AFailedBackendInitialisationEndsItBeforeAnyScreen)
{
    EXPECT_THROW(runTask(start(/*backendFails=*/true)), std::runtime_error);
    EXPECT_EQ(steps, (std::vector<std::string>{"backend"}));
    EXPECT_EQ(root, nullptr);
}

TEST_F(MainTest, ASecondRunOnTheSameConfigurationFolderEndsBeforeTheBackend)
{
    QTemporaryDir folder;
    // A real temporary folder gives both runs the same configuration folder path, which the error
    // message must name.
    preferences->folderPath = folder.path() + QStringLiteral("/velmora");
    runTask(start());
    auto first = std::move(root);
    steps.clear();
    try {
        runTask(start());
        ADD_FAILURE() << "a second run started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another velmora_client runs on the configuration folder"),
                  std::string::npos);
        EXPECT_NE(std::string(e.what()).find(preferences->folderPath.toStdString()), std::string::npos);
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(root, nullptr);

    // The lock goes with the first run's root.
    first.reset();
    runTask(start());
    EXPECT_EQ(steps.front(), "backend");
    EXPECT_NE(root, nullptr);
}

TEST_F(MainTest, ARebuildMakesNoSecondRouter)
{
    runTask(start());
    showAt(*root, 1280, 720);
    Router* router = &app().router();
    // QPointer turns null if the page is destroyed, so the last check shows that the two rebuilds
    // kept the same page alive.
    QPointer<QWidget> page = router->navigator().page();
    app().build();
    app().build();
    settle();
    EXPECT_EQ(&app().router(), router);
    EXPECT_EQ(router->navigator().page(), page);
    EXPECT_TRUE(page);
}

} // namespace
} // namespace velmora::testing
