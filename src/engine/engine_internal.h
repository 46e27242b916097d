#pragma once

// Pieces of the engine shared by its sources; not for hosts, plug-ins or the app.

#include "engine/plugin_registrar.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace velmora::engine {

// The process's widget application, made on first use (null when a non-widget
// application object exists already).
QApplication* ensureApplication();

// A project path: absolute as given, relative to the executable's directory otherwise.
QString resolveProjectPath(const char* path);

// What the plug-ins registered, shared with the backend initialisation while it runs.
struct Registry {
    std::shared_ptr<PlatformContext> context;
    BackendStep initialization;
    std::array<std::vector<BackendStep>, 2> steps; // by BackendStage
    std::vector<std::string> order;                // plug-in names, first registration first

    void noteRegistration(const std::string& name);
    static QCoro::Task<void> initializeBackend(std::shared_ptr<Registry> registry);
};

// The engine's view: the application's root widget fills it. A frame is the root
// rendered: painted on screen when the window shows, rendered offscreen while it is
// hidden (a hidden window's widgets are not painted).
class ViewWidget final : public QWidget {
public:
    explicit ViewWidget(QSize logicalSize);
    ~ViewWidget() override;

    void setRoot(std::unique_ptr<QWidget> root);
    QWidget* root() const { return _root; }
    // Schedules a frame even when one was drawn already; none before there is a root.
    void requestFrame();
    int framesDrawn() const { return _frames; }

    std::function<void()> onFrame;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawFrame();
    void frameDrawn();

    QPointer<QWidget> _root;
    bool _frameScheduled = false;
    bool _awaitingPaint = false;
    int _frames = 0;
};

// The views a host may name by their handle.
void registerLiveView(QWidget* view);
void unregisterLiveView(QWidget* view);

// Picks up installed and removed fonts as far as Qt allows, and lays out `view` again.
void reloadSystemFonts(QWidget* view);

} // namespace velmora::engine
