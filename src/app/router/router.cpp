/*
 * Decides which screen is shown and shows it. Router::go passes the requested location, together
 * with the registration and maintenance states, to redirectLocation. show then builds the page for
 * the resulting path and hands it to the root Navigator, which replaces the old page and deletes
 * it later. The router listens to VenueVm and MaintenanceVm and runs go again on the stored
 * location at each notification, but only once start or go has run. The player route is a
 * ProviderScope, and its view-models are disposed before any other page replaces it.
 */
#include "app/router/router.h"

#include "app/router/app_routes.h"
#include "app/view/maintenance_page/maintenance_page.h"
#include "app/view/player_page/player_page.h"
#include "app/view/provider.h"
#include "app/view/register_page/register_page.h"
#include "app/vm/announcement_vm.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/music_vm.h"
#include "app/vm/player_vm.h"
#include "app/vm/venue_vm.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace velmora {
namespace {

std::string_view pathOf(std::string_view location)
{
    // Cuts at the first '?' or '#', so "/player?x=1#y" compares as "/player"; a location without
    // either character is returned whole.
    const auto query = location.find_first_of("?#");
    return query == std::string_view::npos ? location : location.substr(0, query);
}

bool isBackRequest(const QKeyEvent& event)
{
    return event.key() == Qt::Key_Escape || event.key() == Qt::Key_Back;
}

// The player route: its own navigator showing "/player", inside the providers of the
// playback view-models, each made on its first lookup and disposed when the route is left.
class PlayerRoute final : public ProviderScope {
public:
    PlayerRoute(AudioSource& audioSource, QWidget* parent)
        : ProviderScope(parent)
    {
        setObjectName(QStringLiteral("player_route"));
        // These lambdas capture audioSource by reference, so the AudioSource must outlive every
        // view-model created from them.
        offerLazy<MusicVm>([&audioSource] { return std::make_unique<MusicVm>(audioSource); });
        offerLazy<AnnouncementVm>([] { return std::make_unique<AnnouncementVm>(); });
        offerLazy<PlayerVm>([&audioSource] { return std::make_unique<PlayerVm>(audioSource); });
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* navigator = new Navigator(QStringLiteral("player"), this);
        layout->addWidget(navigator);
        // The player page sits in the route's own "player" navigator, not in the root one.
        navigator->setPage(new PlayerPage(navigator));
    }
};

} // namespace

std::optional<std::string> redirectLocation(bool registered, bool underMaintenance, std::string_view location)
{
    const std::string_view path = pathOf(location);
    // Registration is checked before maintenance: a registered device asking for "/maintenance"
    // goes to "/player" even with the flag on. A registered device asking for an unknown path such
    // as "/x" stays there, and show then builds no page for it.
    if (registered) {
        if (path == kRegisterLocation || path == kMaintenanceLocation)
            return std::string(kPlayerLocation);
        return std::nullopt;
    }
    // When unregistered under maintenance, every path except "/maintenance" goes there. When
    // unregistered otherwise, every path except "/register" goes to "/register".
    if (underMaintenance) {
        if (path == kMaintenanceLocation)
            return std::nullopt;
        return std::string(kMaintenanceLocation);
    }
    if (path == kRegisterLocation)
        return std::nullopt;
    return std::string(kRegisterLocation);
}

Navigator::Navigator(const QString& label, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(label);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void Navigator::setPage(QWidget* page)
{
    // Passing the page already shown returns early, so that page is not deleted while it is still
    // in use.
    if (_page == page)
        return;
    if (_page) {
        _page->hide();
        layout()->removeWidget(_page);
        _page->deleteLater();
    }
    _page = page;
    if (page) {
        // Reparenting makes the navigator the owner, so the page is destroyed with the navigator
        // if it is not replaced first.
        page->setParent(this);
        layout()->addWidget(page);
        page->show();
    }
}

void Navigator::keyPressEvent(QKeyEvent* event)
{
    // Accepting the event stops it from reaching parent widgets, so a back request never leaves
    // the navigator.
    if (isBackRequest(*event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Navigator::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::BackButton) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void Navigator::mouseReleaseEvent(QMouseEvent* event)
{
    // Both press and release of the back button are accepted, so neither half of the click reaches
    // the parent.
    if (event->button() == Qt::BackButton) {
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

Router::Router(VenueVm& venueVm, AudioSource& audioSource, MaintenanceVm& maintenanceVm)
    : _venueVm(venueVm)
    , _audioSource(audioSource)
    , _maintenanceVm(maintenanceVm)
    , _navigator(new Navigator(rootNavigatorKey().label()))
    , _location(kPlayerLocation)
{
    // Both listeners capture this and call refresh; the destructor disconnects them first.
    _venueListening = _venueVm.addListener([this] { refresh(); });
    _maintenanceListening = _maintenanceVm.addListener([this] { refresh(); });
}

Router::~Router()
{
    // Disconnecting first keeps a notification from calling refresh during teardown. The player
    // view-models are disposed next, while the navigator and its page still exist. The navigator,
    // with its page as a child, is deleted last.
    _venueListening.disconnect();
    _maintenanceListening.disconnect();
    if (auto* scope = playerScope())
        scope->disposeCreated();
    delete _navigator.data();
}

void Router::start(std::string_view startRoute)
{
    _started = true;
    // An empty route or "/" becomes "/player"; any other route is passed to the redirect
    // unchanged.
    go(startRoute.empty() || startRoute == "/" ? kPlayerLocation : startRoute);
}

void Router::go(std::string_view location)
{
    _started = true;
    const auto redirected =
        redirectLocation(_venueVm.venue().has_value(), _maintenanceVm.isUnderMaintain(), location);
    show(redirected.value_or(std::string(location)));
}

bool Router::back()
{
    return false;
}

ProviderScope* Router::playerScope() const
{
    // Returns null when the navigator is gone or the shown path is not "/player". The cast also
    // yields null if the page is not a ProviderScope.
    if (!_navigator || _shownRoute != kPlayerLocation)
        return nullptr;
    return dynamic_cast<ProviderScope*>(_navigator->page());
}

void Router::refresh()
{
    // Before start or go has run, notifications change nothing. After that, the stored full
    // location, query included, goes through the redirect again. For example, losing the venue
    // while on "/player" with maintenance off moves to "/register".
    if (_started)
        go(_location);
}

void Router::show(const std::string& location)
{
    // _location is updated even when the path does not change, so a change of query alone is
    // remembered without rebuilding the page.
    _location = location;
    const std::string route(pathOf(location));
    // A path equal to the one shown means no rebuild: "/player?a" followed by "/player?b" keeps
    // the same page and its view-models.
    if (route == _shownRoute || !_navigator)
        return;
    // Leaving the player route ends its view-models before anything else happens.
    if (auto* scope = playerScope())
        scope->disposeCreated();
    _shownRoute = route;
    QWidget* page = nullptr;
    // An unknown path leaves page null, and setPage(nullptr) removes the old page, leaving the
    // navigator empty.
    if (route == kRegisterLocation)
        page = new RegisterPage(_navigator);
    else if (route == kMaintenanceLocation)
        page = new MaintenancePage(_navigator);
    else if (route == kPlayerLocation)
        page = new PlayerRoute(_audioSource, _navigator);
    _navigator->setPage(page);
}

std::unique_ptr<Router> createRouter(VenueVm& venueVm, AudioSource& audioSource, MaintenanceVm& maintenanceVm)
{
    return std::make_unique<Router>(venueVm, audioSource, maintenanceVm);
}

} // namespace velmora
