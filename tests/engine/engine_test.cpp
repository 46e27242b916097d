// The engine through its C interface, on the offscreen platform, with a fake application
// library (fake_app.cpp) and the real plug-in registration functions.
#include "velmora_engine.h"

#include "platform/platform_context.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QLibrary>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using velmora::PlatformContext;

// The path of the fake application library, fixed when the tests are built.
const char* const kFakeApp = VELMORA_FAKE_APP;

// A project for the fake application library and `entry`, holding its own texts.
struct Project {
    // `project` points into `library`, `entry` and `argumentTexts`, and those texts point into
    // `arguments`. A Project therefore stays usable only where it was built, since a copy would
    // keep pointing into the original's strings.
    explicit Project(std::string library = kFakeApp, std::string entry = {}, std::vector<std::string> args = {})
        : library(std::move(library)), entry(std::move(entry)), arguments(std::move(args))
    {
        for (const auto& argument : arguments)
            argumentTexts.push_back(argument.c_str());
        project.app_library_path = this->library.c_str();
        project.entry_point = this->entry.c_str();
        // argc matches argv, and an empty argument list gives argc 0 with an empty array.
        project.entry_point_argc = static_cast<int32_t>(argumentTexts.size());
        project.entry_point_argv = argumentTexts.data();
    }
    std::string library;
    std::string entry;
    std::vector<std::string> arguments;
    std::vector<const char*> argumentTexts;
    // Starts from the initialiser so that fields not set in the constructor keep their defaults.
    VelmoraEngineProject project = VELMORA_ENGINE_PROJECT_INIT;
};

// Turns the event loop until `done` holds; false when it still does not after many turns.
bool spinUntil(const std::function<bool()>& done)
{
    // Gives up after 2000 turns. The final check after the loop still counts a condition that
    // became true on the last turn.
    for (int turn = 0; turn < 2000; ++turn) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return done();
}

// Turns the loop a fixed number of times, so work that must not happen gets its chance to show up.
void spinTurns(int turns)
{
    for (int turn = 0; turn < turns; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Finds the fake application's root label by object name. It is null before the entry has run and
// after the root is destroyed.
QLabel* fakeRoot()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == QLatin1String("fake_app_root"))
            return qobject_cast<QLabel*>(widget);
    return nullptr;
}

// The registration order here is the order the EngineEntry test expects in the root's "plugins"
// property.
void registerAllPlugins(VelmoraEngine* engine)
{
    velmora_audio_player_plugin_register(velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_AUDIO_PLAYER));
    velmora_document_database_plugin_register(
        velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE));
    velmora_auth_plugin_register(velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_AUTH));
    velmora_core_plugin_register(velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_CORE));
    velmora_realtime_database_plugin_register(
        velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_REALTIME_DATABASE));
}

// Destroys the controller when it goes out of scope. A created handle can still have a null engine
// and view when the start failed.
struct Controller {
    explicit Controller(const Project& project, int32_t width = 640, int32_t height = 360)
        : handle(velmora_view_controller_create(width, height, &project.project))
    {
    }
    ~Controller() { velmora_view_controller_destroy(handle); }
    VelmoraEngine* engine() const { return velmora_view_controller_get_engine(handle); }
    VelmoraView* view() const { return velmora_view_controller_get_view(handle); }
    VelmoraViewController* handle;
};

// `library` builds its path inside the test's temporary folder. `errorMentions` is a substring the
// error must contain, and it is null for cases that start.
struct CreationCase {
    const char* name;
    std::function<std::string(const QTemporaryDir&)> library;
    const char* entry;
    bool starts;
    const char* errorMentions;
};

TEST(EngineCreation, StartsOnlyFromALoadableLibraryWithItsEntry)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const CreationCase cases[] = {
        {"good library, default entry", [](const QTemporaryDir&) { return std::string(kFakeApp); }, "", true, nullptr},
        {"good library, named entry", [](const QTemporaryDir&) { return std::string(kFakeApp); }, "fake_app_silent_main",
         true, nullptr},
        {"missing library", [](const QTemporaryDir& dir) { return dir.filePath("app.so").toStdString(); }, "", false,
         "does not exist"},
        {"not a library",
         [](const QTemporaryDir& dir) {
             // Writes a file that exists but is no shared object, so loading fails rather than the
             // file check.
             QFile file(dir.filePath("garbage.so"));
             file.open(QIODevice::WriteOnly);
             file.write("this is no shared object");
             return file.fileName().toStdString();
         },
         "", false, "cannot be loaded"},
        {"no such entry", [](const QTemporaryDir&) { return std::string(kFakeApp); }, "no_such_entry", false,
         "no entry no_such_entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The controller itself is created in every case. Only engine, view and the error text
        // tell a failed start apart.
        const Project project(c.library(folder), c.entry);
        Controller controller(project);
        ASSERT_NE(controller.handle, nullptr);
        EXPECT_EQ(controller.engine() != nullptr, c.starts);
        EXPECT_EQ(controller.view() != nullptr, c.starts);
        const char* error = velmora_view_controller_get_error(controller.handle);
        if (c.starts) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_NE(std::string(error).find(c.errorMentions), std::string::npos) << error;
        }
    }
}

TEST(EngineCreation, RefusesNoProjectAndEmptySizes)
{
    const Project project;
    // A null project, a zero width, a negative height and a struct_size smaller than the project
    // struct are each refused with no controller at all.
    EXPECT_EQ(velmora_view_controller_create(640, 360, nullptr), nullptr);
    EXPECT_EQ(velmora_view_controller_create(0, 360, &project.project), nullptr);
    EXPECT_EQ(velmora_view_controller_create(640, -1, &project.project), nullptr);
    VelmoraEngineProject truncated = project.project;
    truncated.struct_size = sizeof(size_t);
    EXPECT_EQ(velmora_view_controller_create(640, 360, &truncated), nullptr);
}

TEST(EngineEntry, RunsOnceAfterThePluginsWithTheArguments)
{
    // Loads the same library the engine loads, so the counter read through entryRuns is the one
    // the engine's entry call increments. Earlier tests may already have run the entry, hence the
    // comparison with runsBefore.
    QLibrary fakeApp(QString::fromUtf8(kFakeApp));
    ASSERT_TRUE(fakeApp.load());
    auto entryRuns = reinterpret_cast<int (*)()>(fakeApp.resolve("fake_app_entry_runs"));
    ASSERT_NE(entryRuns, nullptr);
    const int runsBefore = entryRuns();

    // Includes an empty argument, to check that it is passed on rather than dropped.
    const Project project(kFakeApp, "", {"--kiosk", "Dunaro \xC5\x9E" "ube", ""});
    Controller controller(project);
    ASSERT_NE(controller.engine(), nullptr);
    // Nothing runs before the event loop turns: the host registers its plug-ins first.
    registerAllPlugins(controller.engine());
    EXPECT_EQ(entryRuns(), runsBefore);
    ASSERT_TRUE(spinUntil([] { return fakeRoot() != nullptr; }));
    // Redraws and further turns must not start the entry again, so the count rises by exactly one.
    for (int i = 0; i < 3; ++i)
        velmora_view_controller_force_redraw(controller.handle);
    spinTurns(20);
    EXPECT_EQ(entryRuns(), runsBefore + 1);

    QLabel* root = fakeRoot();
    // The arguments arrive in order as UTF-8 text, with the empty one kept.
    EXPECT_EQ(root->property("arguments").toStringList(),
              (QStringList{"--kiosk", QString::fromUtf8("Dunaro \xC5\x9E" "ube"), ""}));
    // The plug-in names appear in the order registerAllPlugins registered them.
    EXPECT_EQ(root->property("plugins").toStringList(),
              (QStringList{VELMORA_PLUGIN_NAME_AUDIO_PLAYER, VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE,
                           VELMORA_PLUGIN_NAME_AUTH, VELMORA_PLUGIN_NAME_CORE, VELMORA_PLUGIN_NAME_REALTIME_DATABASE}));
    EXPECT_TRUE(root->property("hasAudioPlayers").toBool());
    EXPECT_TRUE(root->property("hasPreferences").toBool());
    // The root fills the view.
    EXPECT_EQ(root->parentWidget(), reinterpret_cast<QWidget*>(velmora_view_get_native_window(controller.view())));
}

TEST(EngineRegistrars, OnePerKnownPluginName)
{
    const Project project;
    Controller controller(project);
    VelmoraEngine* engine = controller.engine();
    ASSERT_NE(engine, nullptr);
    VelmoraPluginRegistrar* auth = velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_AUTH);
    EXPECT_NE(auth, nullptr);
    // Asking twice for the same name gives the same registrar, and a different name gives a
    // different one.
    EXPECT_EQ(velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_AUTH), auth);
    EXPECT_NE(velmora_engine_get_registrar_for_plugin(engine, VELMORA_PLUGIN_NAME_CORE), auth);
    // A name the engine does not know and a null name both give null.
    EXPECT_EQ(velmora_engine_get_registrar_for_plugin(engine, "velmora_functions"), nullptr);
    EXPECT_EQ(velmora_engine_get_registrar_for_plugin(engine, nullptr), nullptr);
}

struct FailureRecord {
    int calls = 0;
    std::string message;
};

// `user` is the FailureRecord passed with the callback. Each call is counted and the last message
// kept.
void VELMORA_CALL recordFailure(void* user, const char* message)
{
    auto* record = static_cast<FailureRecord*>(user);
    ++record->calls;
    record->message = message;
}

TEST(EngineEntry, AFailedStartReachesTheFailureCallback)
{
    struct Case {
        const char* entry;
        bool withPlugins;
        const char* mentions;
    } const cases[] = {
        {"fake_app_failing_main", true, "the deployment settings are missing"},
        // The backend initialisation needs the backend-core plug-in.
        {"fake_app_backend_main", false, "no backend core plug-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const Project project(kFakeApp, c.entry);
        Controller controller(project);
        ASSERT_NE(controller.engine(), nullptr);
        if (c.withPlugins)
            registerAllPlugins(controller.engine());
        FailureRecord record;
        // The callback is set only after creation, which is still in time because the entry runs
        // when the loop turns.
        velmora_engine_set_failure_callback(controller.engine(), recordFailure, &record);
        ASSERT_TRUE(spinUntil([&] { return record.calls > 0; }));
        // Extra turns give a second report the chance to arrive, which the next check rules out.
        spinTurns(5);
        EXPECT_EQ(record.calls, 1);
        EXPECT_NE(record.message.find(c.mentions), std::string::npos) << record.message;
        // A failed start leaves no root widget behind.
        EXPECT_EQ(fakeRoot(), nullptr);
    }
}

// `user` points at an int that counts the frames reported.
void VELMORA_CALL countFrame(void* user)
{
    ++*static_cast<int*>(user);
}

TEST(EngineFrames, AForcedRedrawLeadsToTheCallbackAfterTheFirstFrameWasDrawn)
{
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "view in a shown window" : "hidden view");
        const Project project;
        Controller controller(project);
        ASSERT_NE(controller.engine(), nullptr);
        VelmoraWindow* window = nullptr;
        if (shown) {
            window = velmora_window_create("frames", 10, 10, 640, 360, nullptr, nullptr);
            ASSERT_NE(window, nullptr);
            velmora_window_attach_content(window, velmora_view_get_native_window(controller.view()));
            velmora_window_reveal(window);
        }
        // The first frame comes with the root, before any callback is set.
        ASSERT_TRUE(spinUntil([] { return fakeRoot() != nullptr; }));
        // Extra turns let the first frame finish, so no frame is still pending when the callback
        // is set.
        spinTurns(20);

        int frames = 0;
        velmora_engine_set_next_frame_callback(controller.engine(), countFrame, &frames);
        spinTurns(20);
        // Setting the callback alone does not report a frame.
        EXPECT_EQ(frames, 0) << "no frame was pending";
        velmora_view_controller_force_redraw(controller.handle);
        ASSERT_TRUE(spinUntil([&] { return frames > 0; }));
        // Once only: a later frame does not call it again.
        velmora_view_controller_force_redraw(controller.handle);
        spinTurns(20);
        // The callback has fired once only, so the second forced redraw did not call it again.
        EXPECT_EQ(frames, 1);
        velmora_window_destroy(window);
    }
}

TEST(EngineFrames, NoFrameBeforeTheApplicationShowsItsRoot)
{
    // The silent entry never shows a root, so a forced redraw must not produce a frame.
    const Project project(kFakeApp, "fake_app_silent_main");
    Controller controller(project);
    int frames = 0;
    velmora_engine_set_next_frame_callback(controller.engine(), countFrame, &frames);
    velmora_view_controller_force_redraw(controller.handle);
    spinTurns(50);
    EXPECT_EQ(frames, 0);
}

TEST(EngineDestroy, ReleasesTheViewTheRootAndTheContext)
{
    const Project project;
    auto* controller = velmora_view_controller_create(640, 360, &project.project);
    ASSERT_NE(velmora_view_controller_get_engine(controller), nullptr);
    registerAllPlugins(velmora_view_controller_get_engine(controller));
    ASSERT_TRUE(spinUntil([] { return fakeRoot() != nullptr; }));
    QPointer<QWidget> root = fakeRoot();
    QPointer<QWidget> view = reinterpret_cast<QWidget*>(
        velmora_view_get_native_window(velmora_view_controller_get_view(controller)));
    ASSERT_TRUE(PlatformContext::hasCurrent());
    // Weak pointers show whether the context and its audio players are freed, without keeping them
    // alive.
    std::weak_ptr<PlatformContext> context = PlatformContext::currentShared();
    std::weak_ptr<void> audioPlayers = PlatformContext::current().audioPlayers;

    velmora_view_controller_destroy(controller);
    EXPECT_TRUE(root.isNull());
    EXPECT_TRUE(view.isNull());
    EXPECT_FALSE(PlatformContext::hasCurrent());
    EXPECT_TRUE(context.expired());
    EXPECT_TRUE(audioPlayers.expired());
    // Destroying a null controller is exercised too, with nothing to check afterwards.
    velmora_view_controller_destroy(nullptr);
}

TEST(EngineDestroy, AnEngineDestroyedBeforeItsEntryRanRunsNothing)
{
    QLibrary fakeApp(QString::fromUtf8(kFakeApp));
    ASSERT_TRUE(fakeApp.load());
    auto entryRuns = reinterpret_cast<int (*)()>(fakeApp.resolve("fake_app_entry_runs"));
    const int runsBefore = entryRuns();
    {
        const Project project;
        // The controller is destroyed before any loop turn, so the entry it would have run must
        // not start later.
        Controller controller(project);
    }
    spinTurns(20);
    EXPECT_EQ(entryRuns(), runsBefore);
    EXPECT_EQ(fakeRoot(), nullptr);
}

struct WindowRecord {
    std::vector<uint32_t> events;
};

// Records each message the window reports, in order.
bool VELMORA_CALL recordWindowEvent(void* user, VelmoraWindow*, uint32_t message, intptr_t, intptr_t, intptr_t*)
{
    static_cast<WindowRecord*>(user)->events.push_back(message);
    return false;
}

TEST(EngineWindow, HoldsTheViewAtItsSizeAndReportsItsClosingOnce)
{
    WindowRecord record;
    VelmoraWindow* window = velmora_window_create("velmora_client", 10, 10, 800, 450, recordWindowEvent, &record);
    ASSERT_NE(window, nullptr);
    int32_t width = 0, height = 0;
    velmora_window_get_client_size(window, &width, &height);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 450);

    const Project project;
    // The view is created at the window's client size, which the view is expected to keep after
    // the window is revealed.
    Controller controller(project, width, height);
    auto* view = reinterpret_cast<QWidget*>(velmora_view_get_native_window(controller.view()));
    velmora_window_attach_content(window, velmora_view_get_native_window(controller.view()));
    velmora_window_attach_content(window, 12345); // not a view: ignored
    EXPECT_EQ(view->window()->windowTitle(), QStringLiteral("velmora_client"));
    // The first reveal is expected to return false and a repeated one true.
    EXPECT_FALSE(velmora_window_reveal(window));
    EXPECT_TRUE(velmora_window_reveal(window));
    spinTurns(10);
    EXPECT_EQ(view->size(), QSize(800, 450));

    // Clears the earlier events so that only those caused by destroy are counted, and closing must
    // appear exactly once.
    record.events.clear();
    velmora_window_destroy(window);
    ASSERT_EQ(std::count(record.events.begin(), record.events.end(), uint32_t(VELMORA_WINDOW_EVENT_CLOSING)), 1);
}

// Activated by a click into a field of the view (as the first click does where no window
// manager activates a new window), the window leaves the keyboard focus in that field.
TEST(EngineWindow, ActivationKeepsTheFocusAWidgetOfTheViewTook)
{
    WindowRecord record;
    VelmoraWindow* window = velmora_window_create("velmora_client", 10, 10, 800, 450, recordWindowEvent, &record);
    ASSERT_NE(window, nullptr);
    const Project project;
    Controller controller(project, 800, 450);
    auto* view = reinterpret_cast<QWidget*>(velmora_view_get_native_window(controller.view()));
    auto* field = new QLineEdit(view);
    velmora_window_attach_content(window, velmora_view_get_native_window(controller.view()));
    velmora_window_reveal(window);
    QWidget* host = view->window();
    ASSERT_TRUE(spinUntil([&] { return host->isActiveWindow(); }));

    // A second window takes the activation away from the host.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(spinUntil([&] { return other.isActiveWindow(); }));
    // Focus is given while the host is inactive, as a click into the field would give it.
    field->setFocus(Qt::MouseFocusReason); // a click while the window is not active
    host->activateWindow();
    ASSERT_TRUE(spinUntil([&] { return host->isActiveWindow(); }));
    // Extra turns let any focus change that follows activation happen before the check.
    spinTurns(10);
    EXPECT_TRUE(field->hasFocus());
    velmora_window_destroy(window);
}

TEST(EngineFonts, AReloadFindsAFontInstalledAfterTheStart)
{
    const QString folder = QStringLiteral(VELMORA_TEST_FONT_DIR);
    const QString installed = folder + QStringLiteral("/MaterialIcons-Regular.ttf");
    // Removes a copy left by an earlier run, so the family is unknown when the engine starts.
    QFile::remove(installed);
    const Project project;
    Controller controller(project);
    ASSERT_NE(controller.engine(), nullptr);
    const auto known = [] { return QFontDatabase::families().contains(QStringLiteral("Material Icons")); };
    // The test means nothing if the family is already known before the copy.
    ASSERT_FALSE(known());

    ASSERT_TRUE(QFile::copy(QStringLiteral(VELMORA_TEST_FONT_FILE), installed));

    // Without this reload the font copied in after the start would stay unknown.
    velmora_engine_reload_system_fonts(controller.engine());
    EXPECT_TRUE(known());
    // Families known before are still there.
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")));
    // Removes the copy so later runs start without it.
    QFile::remove(installed);
}

} // namespace
