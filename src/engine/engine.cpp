// The engine over Qt: the application object, the view, the plug-in registry and the
// application library with its entry.

#include "engine/engine_internal.h"

#include "engine/app_entry.h"
#include "platform/file_cache.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"
#include "platform/secure_random.h"
#include "platform/wake_lock.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QLibrary>
#include <QPaintEvent>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>

namespace velmora::engine {

// ---- Application object --------------------------------------------------------------

QApplication* ensureApplication()
{
    if (auto* existing = QCoreApplication::instance())
        return qobject_cast<QApplication*>(existing);
    // Qt keeps references to argc and argv for the application's whole life. The host's
    // own arguments are the application's, not Qt's: Qt sees only the program name.
    static int argc = 1;
    static char programName[] = "velmora_client";
    static char* argv[] = {programName, nullptr};
    // Set before the application object is constructed, so the organisation and application names
    // are in place from its start.
    QCoreApplication::setOrganizationName(QStringLiteral("velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("velmora_client"));
    // Made once and kept until the process ends: widgets of every later engine need it.
    static QApplication* application = new QApplication(argc, argv);
    return application;
}

QString resolveProjectPath(const char* path)
{
    // A null or empty path gives an empty string, which callers read as "not given": the library
    // check reports it as an error, and loadAssetFonts skips it.
    if (!path || !*path)
        return {};
    const QString text = QString::fromUtf8(path);
    if (QDir::isAbsolutePath(text))
        return QDir::cleanPath(text);
    // Example: with the executable in /opt/app/bin and the path "../lib/app.so", the result is
    // /opt/app/lib/app.so, because cleanPath folds the "..".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + text);
}

// ---- Registry ------------------------------------------------------------------------

namespace {

// These are the only names velmora_engine_get_registrar_for_plugin hands a registrar to; any other
// name gets null.
const char* const kKnownPlugins[] = {
    VELMORA_PLUGIN_NAME_AUDIO_PLAYER, VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE, VELMORA_PLUGIN_NAME_AUTH,
    VELMORA_PLUGIN_NAME_CORE, VELMORA_PLUGIN_NAME_REALTIME_DATABASE,
};

} // namespace

class Registrar final : public PluginRegistrar {
public:
    Registrar(std::string name, Registry& registry) : _name(std::move(name)), _registry(registry) {}

    const std::string& pluginName() const override { return _name; }
    PlatformContext& context() override
    {
        // The plug-in's name is noted on first use, not when its registrar is made, so
        // AppEntry::registeredPlugins lists plug-ins that actually touched the engine, in that
        // order.
        _registry.noteRegistration(_name);
        return *_registry.context;
    }
    void addBackendStep(BackendStage stage, BackendStep step) override
    {
        _registry.noteRegistration(_name);
        // The identity stage goes into the first list and every other stage into the second;
        // initializeBackend runs the whole first list before the second.
        _registry.steps[stage == BackendStage::identity ? 0 : 1].push_back(std::move(step));
    }
    void setBackendInitialization(BackendStep step) override
    {
        _registry.noteRegistration(_name);
        // A later call replaces the earlier step, so only the last backend core set is run.
        _registry.initialization = std::move(step);
    }

    VelmoraPluginRegistrar* handle()
    {
        // The cast to the base comes first, so the handle is the address of the PluginRegistrar
        // subobject; converting the handle back must go through PluginRegistrar*.
        return reinterpret_cast<VelmoraPluginRegistrar*>(static_cast<PluginRegistrar*>(this));
    }

private:
    std::string _name;
    Registry& _registry;
};

void Registry::noteRegistration(const std::string& name)
{
    // Linear scan over a short list: only registrars made for names in kKnownPlugins call this.
    for (const auto& seen : order)
        if (seen == name)
            return;
    order.push_back(name);
}

QCoro::Task<void> Registry::initializeBackend(std::shared_ptr<Registry> registry)
{
    // Holds the registry (and through it the context) for the whole initialisation, so an
    // engine destroyed meanwhile leaves nothing dangling.
    if (!registry->initialization)
        throw std::runtime_error("the backend cannot be initialised: no backend core plug-in is registered");
    // A local copy of the shared pointer keeps the context alive across every suspension below.
    const auto context = registry->context;
    co_await registry->initialization(*context);
    // The core initialisation runs first, then the identity steps, then the rest, each awaited
    // before the next starts; a throw skips the remaining steps and ends the task with that
    // exception.
    for (const auto& stage : registry->steps) {
        // Iterating a copy means a step that registers more steps while it runs cannot invalidate
        // this loop; steps added that way are not run in this pass.
        const auto steps = stage;
        for (const auto& step : steps)
            co_await step(*context);
    }
}

// ---- View ----------------------------------------------------------------------------

ViewWidget::ViewWidget(QSize logicalSize)
{
    setObjectName(QStringLiteral("velmora_engine_view"));
    auto* layout = new QVBoxLayout(this);
    // With no margins or spacing, the root widget fills the view exactly.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    resize(logicalSize);
    // Lets the view take keyboard focus, which setRoot forwards to the root through the focus
    // proxy.
    setFocusPolicy(Qt::StrongFocus);
    registerLiveView(this);
}

ViewWidget::~ViewWidget()
{
    unregisterLiveView(this);
}

void ViewWidget::setRoot(std::unique_ptr<QWidget> root)
{
    // The old root is deleted at once; if something else deleted it already, the QPointer is null
    // and nothing is deleted twice.
    if (_root)
        delete _root.data();
    _root = root.release();
    if (_root) {
        // addWidget reparents the root to this view, so from here the root is deleted with the
        // view.
        layout()->addWidget(_root);
        setFocusProxy(_root);
    }
    // Also runs for a null root, where requestFrame does nothing.
    requestFrame();
}

void ViewWidget::requestFrame()
{
    if (!_root) {
        // No frame before the application has shown its root; this one comes with it.
        return;
    }
    // Coalesces requests: several made before the timer fires give a single frame.
    if (_frameScheduled)
        return;
    _frameScheduled = true;
    // A zero-delay timer runs on the next event-loop turn; because it is tied to this widget, it
    // is dropped if the view is destroyed first.
    QTimer::singleShot(0, this, [this] { drawFrame(); });
}

void ViewWidget::drawFrame()
{
    // Cleared first, so a request made while this frame is drawn schedules the next one.
    _frameScheduled = false;
    if (window()->isVisible()) {
        // The window's paint comes through paintEvent, which completes the frame.
        _awaitingPaint = true;
        // update only queues a paint; the frame is counted later, from paintEvent.
        update();
        return;
    }
    // A hidden window's widgets are not painted: render the view offscreen.
    if (layout())
        layout()->activate();
    const qreal ratio = devicePixelRatioF();
    // Example: a 400x300 view at ratio 2 renders into an 800x600 image.
    QImage frame(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(ratio);
    frame.fill(Qt::transparent);
    render(&frame);
    frameDrawn();
}

void ViewWidget::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // Only a paint that follows drawFrame completes a frame, not every paint the window system
    // asks for.
    if (_awaitingPaint) {
        _awaitingPaint = false;
        // Completed once the paint has reached the screen, not from inside it.
        QTimer::singleShot(0, this, [this] { frameDrawn(); });
    }
}

void ViewWidget::frameDrawn()
{
    // Every completed frame counts, whether painted on screen or rendered offscreen; framesDrawn
    // reads this.
    ++_frames;
    if (onFrame)
        onFrame();
}

} // namespace velmora::engine

using namespace velmora;
using namespace velmora::engine;

// ---- The C handles -------------------------------------------------------------------

struct VelmoraEngine {
    // Shared, so a backend initialisation still running can keep the registry and its context
    // after the engine is destroyed.
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // One registrar per plug-in name, kept for the engine's life so the handle given out stays
    // valid.
    std::map<std::string, std::unique_ptr<Registrar>> registrars;
    QLibrary library;
    AppEntryFunction entry = nullptr;
    std::vector<std::string> arguments;
    QPointer<ViewWidget> view;
    // One-shot: it is cleared before it is called, so the host sets it again for each frame it
    // wants to hear of.
    VelmoraFrameCallback frameCallback = nullptr;
    void* frameUserData = nullptr;
    VelmoraFailureCallback failureCallback = nullptr;
    void* failureUserData = nullptr;
    // Alive while the engine is; what the application's callbacks check.
    std::shared_ptr<VelmoraEngine*> alive = std::make_shared<VelmoraEngine*>(this);
    // Kept for the engine's life so the pointer passed to the entry stays valid until then.
    std::unique_ptr<AppEntry> appEntry;

    void runEntry();
    void reportFailure(std::exception_ptr failure);
};

struct VelmoraView {
    // Owned by the view; a host window that goes first hands it back (see
    // velmora_window_destroy), the guard covers any other parent deleting it.
    QPointer<ViewWidget> widget;
    // The QPointer is null when another parent already deleted the widget, so deleting it here is
    // then a no-op.
    ~VelmoraView() { delete widget.data(); }
};

struct VelmoraViewController {
    // The view goes before the engine (declared after it, destroyed first).
    std::unique_ptr<VelmoraEngine> engine;
    std::unique_ptr<VelmoraView> view;
    std::string error;
    // The context that was current before this engine's context, put back when the controller is
    // destroyed.
    std::shared_ptr<PlatformContext> previousContext;
};

namespace {

std::string describe(std::exception_ptr failure)
{
    try {
        // Rethrowing is the only way to read the message out of an exception_ptr.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The fonts of the asset folder (its fonts/ folder), added once per process.
void loadAssetFonts(const QString& assets)
{
    // Canonical paths of fonts already added across every engine in the process, so engines that
    // share an asset folder do not add its fonts twice.
    static QSet<QString> loaded;
    if (assets.isEmpty())
        return;
    const QDir fonts(assets + QStringLiteral("/fonts"));
    for (const QFileInfo& file : fonts.entryInfoList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files)) {
        const QString path = file.canonicalFilePath();
        if (loaded.contains(path))
            continue;
        // Marked before the attempt, so a font that fails to load is not tried again.
        loaded.insert(path);
        if (QFontDatabase::addApplicationFont(path) < 0)
            std::fprintf(stderr, "velmora: the font %s cannot be loaded\n", qPrintable(path));
    }
}

// The app-side services every context has, whatever plug-ins register.
void fillAppSideServices(PlatformContext& context)
{
    context.preferences = std::make_shared<SettingsPreferences>();
    context.secureRandom = std::make_shared<SystemSecureRandom>();
    context.fileCache = std::make_shared<DiskFileCache>();
    context.wakeLock = std::make_shared<DBusWakeLock>();
}

} // namespace

void VelmoraEngine::runEntry()
{
    appEntry = std::make_unique<AppEntry>();
    appEntry->arguments = arguments;
    appEntry->registeredPlugins = registry->order;
    // Captures the registry, not the engine, so the initialisation can be started and completed
    // whatever happens to the engine.
    appEntry->initializeBackend = [registry = registry]() { return Registry::initializeBackend(registry); };
    std::weak_ptr<VelmoraEngine*> weak = alive;
    appEntry->presentRoot = [weak](std::unique_ptr<QWidget> root) {
        const auto engine = weak.lock();
        // The view can be gone while the engine lives, since the controller destroys the view
        // first.
        if (!engine || !(*engine)->view)
            return; // the engine is gone: the root goes with this call
        (*engine)->view->setRoot(std::move(root));
    };
    appEntry->finished = [weak](std::exception_ptr failure) {
        const auto engine = weak.lock();
        // Success needs no report.
        if (!failure)
            return;
        // With the engine gone there is no failure callback to call and no exit: the failure is
        // only written to stderr.
        if (!engine) {
            std::fprintf(stderr, "velmora: the application failed to start: %s\n", describe(failure).c_str());
            return;
        }
        (*engine)->reportFailure(failure);
    };
    try {
        // A synchronous throw from the entry is reported the same way as a failure passed to
        // finished.
        entry(appEntry.get());
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void VelmoraEngine::reportFailure(std::exception_ptr failure)
{
    const std::string message = "the application failed to start: " + describe(failure);
    // With a host failure callback the host decides what follows; without one the event loop is
    // asked to exit with code 1.
    if (failureCallback) {
        failureCallback(failureUserData, message.c_str());
        return;
    }
    std::fprintf(stderr, "velmora: %s\n", message.c_str());
    std::fflush(stderr);
    QCoreApplication::exit(1);
}

extern "C" {

VelmoraViewController* velmora_view_controller_create(int32_t width, int32_t height,
                                                      const VelmoraEngineProject* project)
{
    // A struct_size smaller than this build's layout, or a width or height below 1, gives null: no
    // controller and no error text.
    if (!project || project->struct_size < sizeof(VelmoraEngineProject) || width < 1 || height < 1)
        return nullptr;
    QApplication* application = ensureApplication();
    auto controller = std::make_unique<VelmoraViewController>();
    // From here on, failures return a controller that carries only an error, with no engine or
    // view; the get_error and destroy functions handle such a controller.
    if (!application) {
        controller->error = "the engine needs a widget application, and another kind of application object exists";
        return controller.release();
    }

    auto engine = std::make_unique<VelmoraEngine>();
    const QString libraryPath = resolveProjectPath(project->app_library_path);
    if (libraryPath.isEmpty()) {
        controller->error = "the engine project names no application library";
        return controller.release();
    }
    engine->library.setFileName(libraryPath);
    // All symbols are resolved when the library loads, so unresolved dependencies fail in load()
    // below rather than on the first call.
    engine->library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    // Checked on its own so that a missing file gives a plainer message than the loader's error.
    if (!QFileInfo(libraryPath).isFile()) {
        controller->error = "the application library " + libraryPath.toStdString() + " does not exist";
        return controller.release();
    }
    if (!engine->library.load()) {
        controller->error = "the application library cannot be loaded: " + engine->library.errorString().toStdString();
        return controller.release();
    }
    const std::string entryName =
        project->entry_point && *project->entry_point ? project->entry_point : kDefaultAppEntry;
    engine->entry = reinterpret_cast<AppEntryFunction>(engine->library.resolve(entryName.c_str()));
    if (!engine->entry) {
        controller->error = "the application library " + libraryPath.toStdString() + " has no entry " + entryName;
        return controller.release();
    }
    for (int32_t i = 0; i < project->entry_point_argc; ++i) {
        // A null argv, or a null entry in it, becomes an empty string, so there is one argument
        // for each index below entry_point_argc.
        const char* argument = project->entry_point_argv ? project->entry_point_argv[i] : nullptr;
        engine->arguments.emplace_back(argument ? argument : "");
    }

    loadAssetFonts(resolveProjectPath(project->assets_path));

    // The app's context, current from now on: plug-ins publish into it as they register.
    engine->registry->context = std::make_shared<PlatformContext>();
    // The app-side services are in place before any plug-in registers into the context.
    fillAppSideServices(*engine->registry->context);
    // The earlier current context is kept so velmora_view_controller_destroy can restore it.
    if (PlatformContext::hasCurrent())
        controller->previousContext = PlatformContext::currentShared();
    PlatformContext::setCurrent(engine->registry->context);

    // The view, at the size asked for in physical pixels.
    QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    // Example: 1280x720 physical pixels at ratio 1.5 give a logical size of 853x480, rounded and
    // never below 1.
    const QSize logical(qMax(1, qRound(width / ratio)), qMax(1, qRound(height / ratio)));
    auto view = std::make_unique<VelmoraView>();
    view->widget = new ViewWidget(logical);
    engine->view = view->widget;
    VelmoraEngine* rawEngine = engine.get();
    // A raw pointer is enough here: the controller destroys the view, and with it this callback,
    // before the engine.
    view->widget->onFrame = [rawEngine] {
        if (const auto callback = rawEngine->frameCallback) {
            void* user = rawEngine->frameUserData;
            rawEngine->frameCallback = nullptr;
            rawEngine->frameUserData = nullptr;
            callback(user);
        }
    };

    // The application's entry runs on the event loop's first turn, after the host has
    // registered its plug-ins.
    std::weak_ptr<VelmoraEngine*> weak = engine->alive;
    // Tied to the widget: if the view is destroyed before the loop turns, the call is dropped; the
    // weak pointer also skips it once the engine is gone.
    QTimer::singleShot(0, view->widget, [weak] {
        if (const auto alive = weak.lock())
            (*alive)->runEntry();
    });

    controller->engine = std::move(engine);
    controller->view = std::move(view);
    return controller.release();
}

void velmora_view_controller_destroy(VelmoraViewController* controller)
{
    if (!controller)
        return;
    // The view and its root go first, while the engine they may call into still exists.
    controller->view.reset();
    if (controller->engine) {
        // The context pointer is copied before the engine is destroyed, so it can be compared
        // afterwards.
        const auto context = controller->engine->registry->context;
        controller->engine.reset();
        // The previous context is restored only if this engine's context is still current; a
        // context another engine made current meanwhile stays.
        if (PlatformContext::hasCurrent() && PlatformContext::currentShared() == context)
            PlatformContext::setCurrent(std::move(controller->previousContext));
    }
    delete controller;
}

VelmoraEngine* velmora_view_controller_get_engine(VelmoraViewController* controller)
{
    return controller ? controller->engine.get() : nullptr;
}

VelmoraView* velmora_view_controller_get_view(VelmoraViewController* controller)
{
    return controller ? controller->view.get() : nullptr;
}

const char* velmora_view_controller_get_error(VelmoraViewController* controller)
{
    // An empty error means creation succeeded, so the answer is null.
    if (!controller || controller->error.empty())
        return nullptr;
    return controller->error.c_str();
}

bool velmora_view_controller_handle_top_level_window_proc(VelmoraViewController* controller, intptr_t,
                                                          uint32_t, intptr_t, intptr_t, intptr_t*)
{
    // Qt receives its window-system events itself; nothing of the host's window needs the
    // engine first.
    (void)controller;
    // False tells the host the message was not handled here.
    return false;
}

void velmora_view_controller_force_redraw(VelmoraViewController* controller)
{
    if (controller && controller->view && controller->view->widget)
        controller->view->widget->requestFrame();
}

intptr_t velmora_view_get_native_window(VelmoraView* view)
{
    // The handle is the widget's address; it is 0 for a null view or a deleted widget.
    return view ? reinterpret_cast<intptr_t>(view->widget.data()) : 0;
}

VelmoraPluginRegistrar* velmora_engine_get_registrar_for_plugin(VelmoraEngine* engine, const char* pluginName)
{
    if (!engine || !pluginName)
        return nullptr;
    const std::string name(pluginName);
    bool known = false;
    for (const char* candidate : kKnownPlugins)
        known = known || name == candidate;
    if (!known)
        return nullptr;
    // operator[] adds an empty slot on first use; later calls for the same name return the same
    // registrar and handle.
    auto& registrar = engine->registrars[name];
    if (!registrar)
        registrar = std::make_unique<Registrar>(name, *engine->registry);
    return registrar->handle();
}

void velmora_engine_reload_system_fonts(VelmoraEngine* engine)
{
    if (!engine)
        return;
    // The QPointer converts to the raw widget, which is null once the view is gone.
    reloadSystemFonts(engine->view);
}

void velmora_engine_set_next_frame_callback(VelmoraEngine* engine, VelmoraFrameCallback callback, void* userData)
{
    if (!engine)
        return;
    engine->frameCallback = callback;
    // The user data is dropped together with a null callback.
    engine->frameUserData = callback ? userData : nullptr;
}

void velmora_engine_set_failure_callback(VelmoraEngine* engine, VelmoraFailureCallback callback, void* userData)
{
    if (!engine)
        return;
    engine->failureCallback = callback;
    engine->failureUserData = callback ? userData : nullptr;
}

void velmora_engine_resync_output_streams(void)
{
    // The C streams were reopened by the host; the C++ streams write through them, so
    // only their buffered output and error states need settling.
    std::fflush(stdout);
    std::fflush(stderr);
    // clear() resets any fail or bad bits the C++ streams took on while the C streams were closed.
    std::ios::sync_with_stdio(true);
    std::cout.clear();
    std::cerr.clear();
    std::clog.clear();
}

uint32_t velmora_monitor_get_dpi(intptr_t monitor)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (reinterpret_cast<intptr_t>(screen) == monitor)
            return static_cast<uint32_t>(qRound(96.0 * screen->devicePixelRatio()));
    // 96 is the baseline DPI at ratio 1; a ratio of 1.25 gives 120, and an unknown monitor handle
    // gets 96.
    return 96;
}

} // extern "C"
