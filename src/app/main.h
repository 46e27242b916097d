#pragma once

// The application's entry, run once by the UI engine, and its root component.

#include "app/view/provider.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QLockFile;
class QWidget;

namespace velmora {

class AudioSource;
class MaintenanceVm;
class Router;
class VenueVm;

// Step 2 of start-up: initialises the backend with the deployment's options. The engine's
// registry supplies it (the backend-core plug-in's initialisation); tests hand in
// createPlatformContext or a fake.
using BackendInitialization = std::function<QCoro::Task<void>()>;
// Step 7: takes the root widget and makes it the content of the engine's view.
using RootPresenter = std::function<void(std::unique_ptr<QWidget> root)>;
// Step 3: makes the backend gateway (FirebaseAudioSource over the current platform
// context in the application; tests give a scripted one).
using GatewayFactory = std::function<std::unique_ptr<AudioSource>()>;

// Readies the interface, locks the configuration folder (a second run on the same folder
// fails here), initialises the backend, makes the gateway, VenueVm (its stored
// branch loaded and claimed) and MaintenanceVm, in this order, then presents the root
// component. Completes once the root has been started; catches nothing, so a failed
// step ends it before any screen exists.
QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot);
QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot, GatewayFactory makeGateway);

// The root component: offers VenueVm to every screen and holds the shell around the
// router's screens. It keeps the three long-lived objects for the rest of the run.
class VelmoraClientApp : public ProviderScope {
public:
    VelmoraClientApp(std::unique_ptr<AudioSource> audioSource, std::unique_ptr<VenueVm> venueVm,
                     std::unique_ptr<MaintenanceVm> maintenanceVm, QWidget* parent = nullptr);
    ~VelmoraClientApp() override;

    // The application's title, held by the shell (the window's own title is the host's).
    static constexpr const char* kTitle = "Dunaro Şube";
    QString title() const;

    // Builds the shell around the router; the router is made at the first build and
    // reused by every later one.
    void build();
    Router& router() const { return *_router; }

    AudioSource& audioSource() const { return *_audioSource; }
    VenueVm& venueVm() const { return *_venueVm; }
    MaintenanceVm& maintenanceVm() const { return *_maintenanceVm; }

    // Keeps the configuration folder's lock for as long as the root lives.
    void holdInstanceLock(std::unique_ptr<QLockFile> lock);

private:
    std::unique_ptr<QLockFile> _instanceLock;
    std::unique_ptr<AudioSource> _audioSource;
    std::unique_ptr<VenueVm> _venueVm;
    std::unique_ptr<MaintenanceVm> _maintenanceVm;
    // The state: the router, made once.
    std::unique_ptr<Router> _router;
};

} // namespace velmora
