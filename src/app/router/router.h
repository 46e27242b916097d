#pragma once

// Which screen the application shows. The redirect chooses the location from whether the
// device is registered and whether the maintenance flag is on; it runs for every
// navigation and again at every notification of VenueVm or MaintenanceVm. There is no
// history: a back request does nothing.

#include "support/listener_list.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class AudioSource;
class MaintenanceVm;
class ProviderScope;
class VenueVm;

// The redirect's decision for the location `location` (its query ignored): another
// location, or none to stay.
std::optional<std::string> redirectLocation(bool registered, bool underMaintenance, std::string_view location);

// The widget a navigator shows its current page in. It swallows back requests (Esc, the
// Back key, the mouse's back button).
class Navigator : public QWidget {
public:
    explicit Navigator(const QString& label, QWidget* parent = nullptr);

    QWidget* page() const { return _page; }
    // Shows `page` (taking it), and removes the previous page: it is hidden at once and
    // destroyed from the event loop, so a page may cause its own replacement.
    void setPage(QWidget* page);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointer<QWidget> _page;
};

class Router {
public:
    Router(VenueVm& venueVm, AudioSource& audioSource, MaintenanceVm& maintenanceVm);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The top-level navigator (bearing rootNavigatorKey). The router owns it; the shell
    // places it in its layout.
    Navigator& navigator() const { return *_navigator; }
    // The location shown; the initial location until start().
    const std::string& location() const { return _location; }

    // The first navigation, to the initial location "/player" (or `startRoute` when the
    // engine reports one other than "/").
    void start(std::string_view startRoute = {});
    // Asks for `location`; the redirect decides what is shown.
    void go(std::string_view location);
    // No history: always false, nothing changes.
    bool back();

    // The player route's providers while "/player" is shown, else null.
    ProviderScope* playerScope() const;

private:
    void refresh();
    void show(const std::string& location);

    VenueVm& _venueVm;
    AudioSource& _audioSource;
    MaintenanceVm& _maintenanceVm;
    QPointer<Navigator> _navigator;
    std::string _location;
    std::string _shownRoute;
    bool _started = false;
    ListenerConnection _venueListening;
    ListenerConnection _maintenanceListening;
};

// The router of the application (the view-models are read only when the redirect runs).
std::unique_ptr<Router> createRouter(VenueVm& venueVm, AudioSource& audioSource, MaintenanceVm& maintenanceVm);

} // namespace velmora
