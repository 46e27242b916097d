/*
 * Tests the routing rules and the router widget together. A parameterized table checks
 * redirectLocation for each mix of registration, maintenance flag and asked path, and checks that
 * any location it answers is then kept. RouterFixture builds a ProviderScope root that offers
 * VenueVm, themes it, creates the router from the venue, source and maintenance view-models, and
 * lays the router's navigator into the root. Each fixture test calls start or startShown first,
 * since router stays null until then. The tests then drive registration and the flag and check the
 * location and page name, back handling, and the lifetime of the player route's view-models.
 */
#include "app/router/app_routes.h"
#include "app/router/router.h"
#include "app/view/provider.h"
#include "app/view/theme.h"
#include "app/vm/announcement_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "common/run_task.h"
#include "app_fixture.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

// One row of the redirect table: registered and maintenance are the device's facts, asked is the
// requested location, and result is the expected redirect, or nullopt when the asked location
// stays.
struct RedirectCase {
    const char* name;
    bool registered;
    bool maintenance;
    const char* asked;
    std::optional<std::string> result;
};

class RedirectTable : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTable, Decides)
{
    const RedirectCase& c = GetParam();
    EXPECT_EQ(redirectLocation(c.registered, c.maintenance, c.asked), c.result);
    // What the table answers is a location it then keeps.
    if (c.result) {
        // Example: unregistered under maintenance, "/register" gives "/maintenance", and
        // "/maintenance" asked with the same facts gives nullopt, as the row
        // UnregisteredUnderMaintenanceAskingMaintenance also states.
        EXPECT_EQ(redirectLocation(c.registered, c.maintenance, *c.result), std::nullopt);
    }
}

// The query rows show that a query is ignored: "/register?code=1" still sends a registered device
// to "/player", and "/maintenance?x=1" stays. The lambda names each test after its row, so row
// names must be unique and valid test-name text.
INSTANTIATE_TEST_SUITE_P(
    Rows, RedirectTable,
    ::testing::Values(
        RedirectCase{"RegisteredAskingRegister", true, false, "/register", "/player"},
        RedirectCase{"RegisteredUnderMaintenanceAskingRegister", true, true, "/register", "/player"},
        RedirectCase{"RegisteredAskingMaintenance", true, false, "/maintenance", "/player"},
        RedirectCase{"RegisteredUnderMaintenanceAskingMaintenance", true, true, "/maintenance", "/player"},
        RedirectCase{"RegisteredAskingPlayer", true, false, "/player", std::nullopt},
        RedirectCase{"RegisteredUnderMaintenanceStaysOnPlayer", true, true, "/player", std::nullopt},
        RedirectCase{"RegisteredAskingElsewhere", true, true, "/elsewhere", std::nullopt},
        RedirectCase{"RegisteredAskingRegisterWithQuery", true, false, "/register?code=1", "/player"},
        RedirectCase{"UnregisteredUnderMaintenanceAskingMaintenance", false, true, "/maintenance", std::nullopt},
        RedirectCase{"UnregisteredUnderMaintenanceAskingRegister", false, true, "/register", "/maintenance"},
        RedirectCase{"UnregisteredUnderMaintenanceAskingPlayer", false, true, "/player", "/maintenance"},
        RedirectCase{"UnregisteredUnderMaintenanceAskingMaintenanceWithQuery", false, true, "/maintenance?x=1",
                     std::nullopt},
        RedirectCase{"UnregisteredAskingRegister", false, false, "/register", std::nullopt},
        RedirectCase{"UnregisteredAskingMaintenance", false, false, "/maintenance", "/register"},
        RedirectCase{"UnregisteredAskingPlayer", false, false, "/player", "/register"},
        RedirectCase{"UnregisteredAskingRoot", false, false, "/", "/register"},
        // The path is compared as exact text.
        RedirectCase{"UnregisteredAskingRegisterWithTrailingSlash", false, false, "/register/", "/register"}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

// The router inside a root that offers VenueVm, as the application has it.
struct RouterFixture : AppFixture {
    std::unique_ptr<VenueVm> venueVm = makeVenueVm();
    std::unique_ptr<MaintenanceVm> maintenanceVm = makeMaintenanceVm();
    std::unique_ptr<ProviderScope> root = std::make_unique<ProviderScope>();
    // Null until start(); page(), playerPage() and every test body dereference it.
    std::unique_ptr<Router> router;

    void start()
    {
        // Offered before the router exists, so widgets the router places under root can look
        // VenueVm up.
        root->offer<VenueVm>(*venueVm);
        applyTheme(*root);
        router = createRouter(*venueVm, source, *maintenanceVm);
        // The layout is parented to root, and addWidget puts the navigator inside root as well.
        auto* layout = new QVBoxLayout(root.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(&router->navigator());
        // start() settles the first location at once: the tests read router->location() straight
        // after, with no settle in between.
        router->start();
    }
    void startShown()
    {
        start();
        showAt(*root, 1280, 720);
    }
    ~RouterFixture()
    {
        // The router goes first, then root, both while venueVm and maintenanceVm, which the router
        // was created from, are still alive.
        router.reset();
        root.reset();
    }
    QString page() const
    {
        QWidget* shown = router->navigator().page();
        // An empty QString when no page is shown, so a name comparison fails rather than crashing.
        return shown ? shown->objectName() : QString();
    }
    QWidget& playerPage() const
    {
        // The findChild result is dereferenced unchecked. It is only valid on "/player", where the
        // shown page is "player_route" and "player_page" sits below it.
        return *router->navigator().page()->findChild<QWidget*>(QStringLiteral("player_page"));
    }
    void registerDevice()
    {
        // ASSERT_TRUE in a void helper only returns from the helper. settle() then lets the change
        // notifications reach the router.
        ASSERT_TRUE(runTask(venueVm->register_("ABC123")));
        settle();
    }
};

// RouterFixture stays a plain struct, and this class joins it to ::testing::Test for TEST_F.
class RouterTest : public ::testing::Test, public RouterFixture {};

TEST_F(RouterTest, FollowsRegistrationAndTheMaintenanceFlag)
{
    startShown();
    EXPECT_EQ(router->navigator().objectName(), rootNavigatorKey().label());
    EXPECT_EQ(router->location(), "/register");
    EXPECT_EQ(page(), "register_page");

    // Unregistered and under maintenance: go() to "/register" or "/player" is sent back to
    // "/maintenance".
    setMaintenance(true);
    EXPECT_EQ(router->location(), "/maintenance");
    EXPECT_EQ(page(), "maintenance_page");
    router->go("/register");
    EXPECT_EQ(router->location(), "/maintenance");
    router->go("/player");
    EXPECT_EQ(router->location(), "/maintenance");

    setMaintenance(false);
    EXPECT_EQ(router->location(), "/register");
    EXPECT_EQ(page(), "register_page");

    registerDevice();
    EXPECT_EQ(router->location(), "/player");
    EXPECT_EQ(page(), "player_route");
    // A registered device stays on the player whatever the flag says.
    setMaintenance(true);
    EXPECT_EQ(router->location(), "/player");
    router->go("/maintenance");
    EXPECT_EQ(router->location(), "/player");

    // Unregistering while the flag is still on: the unregistered-under-maintenance rule gives
    // "/maintenance", not "/register".
    runTask(venueVm->unregister());
    settle();
    EXPECT_EQ(router->location(), "/maintenance");
}

TEST_F(RouterTest, UnregisteredDeviceBeforeTheFlagAnswersIsOnRegister)
{
    // The fake holds the flag, but nothing reaches maintenanceVm until deliver(). The router
    // therefore starts from the default false.
    firestore->set(kSettingsPath, {{"isUnderMaintain", true}}); // not delivered yet
    start();
    EXPECT_FALSE(maintenanceVm->isUnderMaintain());
    EXPECT_EQ(router->location(), "/register");
    deliver();
    EXPECT_EQ(router->location(), "/maintenance");
}

TEST_F(RouterTest, NotificationThatChangesNoFactKeepsThePage)
{
    startShown();
    QPointer<QWidget> before = router->navigator().page();
    // The two-second lookup keeps register_ busy. The busy notifications reach the router, but
    // registration and flag are unchanged, so the same page pointer must stay shown.
    source.lookupDelay = std::chrono::seconds(2);
    auto registering = venueVm->register_("NOPE");
    settle();
    EXPECT_TRUE(venueVm->isBusy());
    EXPECT_EQ(router->navigator().page(), before);
    clock.advance(std::chrono::seconds(2));
    // "NOPE" fails to register, so the task answers false and the facts are still those at the
    // start.
    EXPECT_FALSE(runTask(std::move(registering)));
    settle();
    EXPECT_EQ(router->navigator().page(), before);
    EXPECT_EQ(router->location(), "/register");
}

// After a real move ("/register", then "/maintenance" when the flag turns on), so there is
// a screen a back request could return to.
TEST_F(RouterTest, BackRequestsDoNothing)
{
    startShown();
    ASSERT_EQ(page(), "register_page");
    setMaintenance(true);
    ASSERT_EQ(page(), "maintenance_page");
    // If the page were deleted, the QPointer would read null and the comparison at the end would
    // fail.
    QPointer<QWidget> shown = router->navigator().page();
    // back() answers false.
    EXPECT_FALSE(router->back());
    pressKey(*shown, Qt::Key_Escape);
    pressKey(*shown, Qt::Key_Back);
    // Escape, the Back key and the mouse back button must also leave the page and location
    // unchanged.
    QTest::mouseClick(shown, Qt::BackButton);
    settle();
    EXPECT_EQ(router->navigator().page(), shown);
    EXPECT_EQ(router->location(), "/maintenance");
}

TEST_F(RouterTest, PlayerRouteMakesItsViewModelsOnceAndDisposesThemWhenLeft)
{
    storeBranch();
    // The stored branch, loaded before start(), makes the device already registered, so the
    // router's first location is "/player".
    runTask(venueVm->loadPersisted());
    startShown();
    ASSERT_EQ(router->location(), "/player");
    QPointer<ProviderScope> scope = router->playerScope();
    ASSERT_TRUE(scope);
    // The player screen looks MusicVm up when it starts and PlayerVm when it builds its
    // controls; nothing looks AnnouncementVm up.
    EXPECT_TRUE(scope->isCreated<MusicVm>());
    EXPECT_TRUE(scope->isCreated<PlayerVm>());
    EXPECT_FALSE(scope->isCreated<AnnouncementVm>());

    // Looked up from a widget below the route's scope: repeated lookups return the same instances,
    // and creation flags are unchanged.
    MusicVm& music = lookup<MusicVm>(&playerPage());
    PlayerVm& player = lookup<PlayerVm>(&playerPage());
    EXPECT_EQ(&lookup<MusicVm>(&playerPage()), &music);
    EXPECT_EQ(&lookup<PlayerVm>(&playerPage()), &player);
    EXPECT_TRUE(scope->isCreated<MusicVm>());
    EXPECT_TRUE(scope->isCreated<PlayerVm>());
    EXPECT_FALSE(scope->isCreated<AnnouncementVm>());
    // They exist below the route only.
    EXPECT_THROW(lookup<MusicVm>(root.get()), std::logic_error);

    // No settle before the checks below: the view-models must already be disposed while the scope
    // object still exists.
    runTask(venueVm->unregister());
    // Disposed and gone as soon as the route is left, before its widgets go.
    ASSERT_TRUE(scope);
    EXPECT_FALSE(scope->isCreated<MusicVm>());
    EXPECT_FALSE(scope->isCreated<PlayerVm>());
    EXPECT_EQ(scope->find<MusicVm>(), nullptr);
    settle();
    // After the posted events, the old scope is either deleted, so the QPointer is null, or
    // hidden.
    EXPECT_FALSE(scope && scope->isVisible());
    EXPECT_EQ(router->location(), "/register");
    EXPECT_EQ(router->playerScope(), nullptr);

    registerDevice();
    ASSERT_EQ(router->location(), "/player");
    // Registering again makes a new scope that creates its own MusicVm.
    ProviderScope* fresh = router->playerScope();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->isCreated<MusicVm>());
    EXPECT_FALSE(fresh->isCreated<AnnouncementVm>());
}

// A view-model that records when it is disposed and destroyed.
class Probe final : public ChangeNotifier {
public:
    // Keeps a reference to events, which must outlive the probe; the test declares it outside the
    // scope's block.
    explicit Probe(std::vector<std::string>& events)
        : _events(events)
    {
    }
    ~Probe() override { _events.push_back("destroyed"); }
    void dispose() override
    {
        _events.push_back("disposed");
        // The base dispose runs after the record, so "disposed" is always logged first.
        ChangeNotifier::dispose();
    }

private:
    std::vector<std::string>& _events;
};

TEST(ProviderScopeTest, MakesOnFirstLookupAndDisposesBeforeDestroying)
{
    std::vector<std::string> events;
    // Counts factory calls, to show the lazy factory runs once and never after disposal.
    int made = 0;
    {
        ProviderScope scope;
        // Nothing is made at offer time; the factory runs on the first lookup from a widget below
        // the scope.
        scope.offerLazy<Probe>([&] {
            ++made;
            return std::make_unique<Probe>(events);
        });
        QWidget child(&scope);
        EXPECT_EQ(made, 0);
        Probe& first = lookup<Probe>(&child);
        EXPECT_EQ(&lookup<Probe>(&child), &first);
        EXPECT_EQ(made, 1);
        // Disposes and destroys the created probe at once, giving ["disposed", "destroyed"] before
        // the scope itself is destroyed.
        scope.disposeCreated();
        EXPECT_EQ(events, (std::vector<std::string>{"disposed", "destroyed"}));
        // A scope that was left makes nothing again.
        EXPECT_THROW(lookup<Probe>(&child), std::logic_error);
    }
    EXPECT_EQ(made, 1);
    // Destroying the scope adds no third event, since the probe is already gone.
    EXPECT_EQ(events.size(), 2u);
}

} // namespace
} // namespace velmora::testing
