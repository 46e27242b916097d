// A scripted run of what velmora_client runs: the engine, the plug-ins and data/app.so,
// in this process against the local stack, driven through the real widgets with
// Qt6::Test. The audio player stays libmpv (null output); the test only listens in on it
// through a pass-through of the audio-player service, as a plug-in would publish one.
#include "velmora_engine.h"

#include "app/model/playlist_model.h"
#include "app/vm/player_vm.h"
#include "common/local_stack.h"
#include "stack/demo_plan.h"
#include "common/test_environment.h"
#include "engine/plugin_registrar.h"
#include "platform/audio_player.h"
#include "platform/platform_context.h"
#include "support/clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace velmora::testing {
namespace {

const QString kAppLibrary = QStringLiteral(VELMORA_APP_LIBRARY);
const QString kScreenshotDir = QStringLiteral(VELMORA_SCREENSHOT_DIR);

// ---- Listening in on the audio player -------------------------------------------------------

struct PlayerLog {
    struct Report {
        Duration position;
        DateTime at;
    };
    int plays = 0;
    int seeks = 0;
    int stops = 0;
    std::vector<Report> positions;
    PlayerState state = PlayerState::idle;
};

// Passes everything to the real player and notes what it is asked and what it reports.
class ListeningPlayer final : public AudioPlayer {
public:
    ListeningPlayer(std::unique_ptr<AudioPlayer> inner, std::shared_ptr<PlayerLog> log)
        : _inner(std::move(inner))
        , _log(std::move(log))
    {
        _connections.push_back(_inner->onPosition([this](Duration position) {
            _log->positions.push_back({position, Clock::system().now()});
            reportPosition(position);
        }));
        _connections.push_back(_inner->onDuration([this](Duration duration) { reportDuration(duration); }));
        _connections.push_back(_inner->onStateChanged([this](PlayerState state) {
            _log->state = state;
            reportState(state);
        }));
        _connections.push_back(_inner->onCompleted([this] { reportCompleted(); }));
    }

    QCoro::Task<void> play(MediaSource source) override
    {
        ++_log->plays;
        return _inner->play(std::move(source));
    }
    QCoro::Task<void> stop() override
    {
        ++_log->stops;
        return _inner->stop();
    }
    QCoro::Task<void> pause() override { return _inner->pause(); }
    QCoro::Task<void> resume() override { return _inner->resume(); }
    QCoro::Task<void> seek(Duration position) override
    {
        ++_log->seeks;
        return _inner->seek(position);
    }
    QCoro::Task<void> setVolume(double volume) override { return _inner->setVolume(volume); }
    void release() override { _inner->release(); }

private:
    std::unique_ptr<AudioPlayer> _inner;
    std::shared_ptr<PlayerLog> _log;
    std::vector<ListenerConnection> _connections;
};

class ListeningFactory final : public AudioPlayerFactory {
public:
    ListeningFactory(std::shared_ptr<AudioPlayerFactory> inner, std::shared_ptr<PlayerLog> log)
        : _inner(std::move(inner))
        , _log(std::move(log))
    {
    }
    std::unique_ptr<AudioPlayer> create() override { return std::make_unique<ListeningPlayer>(_inner->create(), _log); }

private:
    std::shared_ptr<AudioPlayerFactory> _inner;
    std::shared_ptr<PlayerLog> _log;
};

// ---- Widgets ----------------------------------------------------------------------------------

// The visible widget named `name` (the screens reuse names only across pages).
QWidget* shown(const QString& name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == name && widget->isVisible())
            return widget;
    return nullptr;
}

template <typename T>
T* shownAs(const QString& name)
{
    return qobject_cast<T*>(shown(name));
}

// Turns the event loop until `done` holds; false once `limit` (a guard against hangs, not
// a time under test) has passed.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void spinFor(std::chrono::milliseconds span)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < span.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool click(const QString& name)
{
    QWidget* widget = shown(name);
    if (!widget || !widget->isEnabled())
        return false;
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    return true;
}

// The item ids of the list's rows, top to bottom.
std::vector<std::string> rowIds()
{
    std::vector<std::pair<int, std::string>> rows;
    for (QWidget* widget : QApplication::allWidgets()) {
        const QString name = widget->objectName();
        if (!name.startsWith(QStringLiteral("track_row_")) || !widget->isVisible())
            continue;
        rows.emplace_back(widget->y(), widget->property("itemId").toString().toStdString());
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.push_back(row.second);
    return ids;
}

// The row showing `itemId`, or none.
QWidget* rowOf(const std::string& itemId)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName().startsWith(QStringLiteral("track_row_")) && widget->isVisible() &&
            widget->property("itemId").toString().toStdString() == itemId)
            return widget;
    return nullptr;
}

// What the status panel says, for failure messages.
QString texts()
{
    QString text;
    for (const char* name : {"status_text", "player_error_text", "list_error_text"})
        if (auto* label = shownAs<QLabel>(QString::fromLatin1(name)))
            text += QString::fromLatin1(name) + QStringLiteral(": ") + label->text() + QStringLiteral("; ");
    return text;
}

void screenshot(const char* name)
{
    if (QWidget* view = shown(QStringLiteral("velmora_engine_view")))
        view->window()->grab().save(kScreenshotDir + QStringLiteral("/app_run_%1.png").arg(QLatin1String(name)));
}

// ---- The day the test sets up ---------------------------------------------------------------

constexpr std::int64_t kMinuteMs = 60 * 1000;

Json entry(const char* id, const char* title, const char* length, std::int64_t startMs)
{
    return {{"item", {{"id", id}, {"title", title}, {"duration", length}, {"type", "song"}}}, {"startTimeMs", startMs}};
}

Json scheduled(const char* playlist, const char* name, std::int64_t startMs, std::int64_t durationMs)
{
    return {{"playlist", {{"playlistId", playlist}, {"playlistName", name}}},
            {"startTimeMs", startMs},
            {"durationMs", durationMs}};
}

Json planWith(Json allDays)
{
    return {{"id", "plan-main"},
            {"name", "Ana Yay\xC4\xB1n Plan\xC4\xB1"},
            {"allDaysPlaylists", std::move(allDays)},
            {"weekDaysPlaylists", Json::object()},
            {"specificDate", nullptr},
            {"specificDatePlaylists", Json::array()}};
}

void writeDocument(const std::string& path, const Json& data)
{
    localStack().seed(Json{{"documents", Json::array({{{"path", path}, {"data", data}}})}});
}

// ---- The run --------------------------------------------------------------------------------

class AppRun : public LocalStackTest {
protected:
    void TearDown() override
    {
        if (controller)
            velmora_view_controller_destroy(controller);
        if (window)
            velmora_window_destroy(window);
        LocalStackTest::TearDown();
    }

    // Starts the engine with the real app library and plug-ins, as velmora_client does,
    // in a window of 1280x720.
    void open()
    {
        const QByteArray library = kAppLibrary.toUtf8();
        VelmoraEngineProject project = VELMORA_ENGINE_PROJECT_INIT;
        project.app_library_path = library.constData();
        window = velmora_window_create("velmora_client", 10, 10, 1280, 720, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        controller = velmora_view_controller_create(1280, 720, &project);
        VelmoraEngine* engine = velmora_view_controller_get_engine(controller);
        ASSERT_NE(engine, nullptr) << velmora_view_controller_get_error(controller);
        const auto registrar = [&](const char* name) { return velmora_engine_get_registrar_for_plugin(engine, name); };
        velmora_audio_player_plugin_register(registrar(VELMORA_PLUGIN_NAME_AUDIO_PLAYER));
        velmora_document_database_plugin_register(registrar(VELMORA_PLUGIN_NAME_DOCUMENT_DATABASE));
        velmora_auth_plugin_register(registrar(VELMORA_PLUGIN_NAME_AUTH));
        velmora_core_plugin_register(registrar(VELMORA_PLUGIN_NAME_CORE));
        velmora_realtime_database_plugin_register(registrar(VELMORA_PLUGIN_NAME_REALTIME_DATABASE));
        PlatformContext& context = engine::PluginRegistrar::from(registrar(VELMORA_PLUGIN_NAME_AUDIO_PLAYER))->context();
        ASSERT_TRUE(context.audioPlayers);
        context.audioPlayers = std::make_shared<ListeningFactory>(context.audioPlayers, log);
        velmora_engine_set_failure_callback(
            engine,
            [](void* user, const char* message) { *static_cast<std::string*>(user) = message ? message : "failed"; },
            &failure);
        velmora_window_attach_content(window, velmora_view_get_native_window(velmora_view_controller_get_view(controller)));
        velmora_engine_set_next_frame_callback(
            engine, [](void* user) { velmora_window_reveal(static_cast<VelmoraWindow*>(user)); }, window);
        velmora_view_controller_force_redraw(controller);
    }

    std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
    std::string failure;
    VelmoraWindow* window = nullptr;
    VelmoraViewController* controller = nullptr;
};

TEST_F(AppRun, RegisterPlayTheDueTrackFollowAPlanEditSwitchReorderAndChangeBranch)
{
    // Today on the schedule's clock (the server time: the UTC+3 wall clock), one segment
    // started 40 s ago: its first track is due at about 40 s.
    const DateTime now = stack::scheduleClock(Clock::system().now());
    const std::int64_t nowMs = wholeMilliseconds(now - now.startOfDay());
    const std::int64_t startMs = nowMs - 40 * 1000;
    const std::int64_t lengthMs = 20 * kMinuteMs;
    if (startMs < 0 || startMs + lengthMs + 10 * kMinuteMs > 24 * 60 * kMinuteMs)
        GTEST_SKIP() << "too close to midnight for a day of this test";

    stack().seedDefault();
    const Json tracks = Json::array({entry("song-01", "Sabah Esintisi", "3:05", 0),
                                     entry("song-02", "Bo\xC4\x9F" "az Ak\xC5\x9F" "am\xC4\xB1", "3:32", 185000),
                                     entry("song-05", "Eski Pazar", "4:00", 397000)});
    writeDocument("users/demo/playlists/pl-e2e", {{"id", "pl-e2e"}, {"name", "Deneme"}, {"entries", tracks}});
    // The edit later: the playing segment takes another playlist that starts alike.
    writeDocument("users/demo/playlists/pl-e2e-b",
                  {{"id", "pl-e2e-b"},
                   {"name", "Deneme B"},
                   {"entries", Json::array({entry("song-01", "Sabah Esintisi", "3:05", 0),
                                            entry("song-07", "Gece Treni", "3:25", 185000),
                                            entry("song-04", "Yaz Ya\xC4\x9F" "mur" "u", "1:36", 390000)})}});
    writeDocument("users/demo/plans/plan-main", planWith({scheduled("pl-e2e", "Deneme", startMs, lengthMs)}));
    std::vector<PlaylistMediaItem> items;
    for (const Json& track : tracks)
        items.push_back(PlaylistMediaItem::fromJson(track["item"]));
    const std::vector<PlaylistSegment> day = {PlaylistSegment(milliseconds(startMs), milliseconds(lengthMs), items)};

    open();
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("register_page")) || !failure.empty(); })) << failure;
    ASSERT_TRUE(failure.empty()) << failure;

    // Register with the demo branch's code.
    auto* code = shownAs<QLineEdit>(QStringLiteral("register_code_field"));
    ASSERT_TRUE(code);
    code->setFocus();
    QTest::keyClicks(code, QStringLiteral("DEMO01"));
    ASSERT_TRUE(click(QStringLiteral("register_submit_button")));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("player_page")) != nullptr; }));

    // The day's tracks appear.
    ASSERT_TRUE(spinUntil([&] { return rowIds().size() >= 3; })) << "rows: " << rowIds().size();
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"song-01", "song-02", "song-05"}));

    // Start plays the track due now at the offset due now.
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("start_button")) &&
                                       shown(QStringLiteral("start_button"))->isEnabled(); }));
    ASSERT_TRUE(click(QStringLiteral("start_button")));
    const bool playing = spinUntil([&] { return log->plays >= 1 && log->state == PlayerState::playing; });
    if (!playing)
        screenshot("not_playing");
    ASSERT_TRUE(playing) << "plays " << log->plays << "; " << texts().toStdString() << " backend "
                         << stack().admin("GET", "stats").dump();
    EXPECT_TRUE(spinUntil([&] {
        auto* status = shownAs<QLabel>(QStringLiteral("status_text"));
        return status && status->text().contains(QStringLiteral("Sabah Esintisi"));
    }));
    // Position reports of the next two seconds, once the start's seek is behind.
    spinFor(std::chrono::milliseconds(500));
    const std::size_t from = log->positions.size();
    spinFor(std::chrono::seconds(2));
    std::vector<double> errors;
    for (std::size_t i = from; i < log->positions.size(); ++i) {
        const auto& report = log->positions[i];
        const auto due = PlayerVm::resolvePlaybackPosition(stack::scheduleClock(report.at), day);
        ASSERT_TRUE(due);
        ASSERT_EQ(due->trackIndex(), 0);
        errors.push_back((report.position - due->offset()).count() / 1000.0);
    }
    ASSERT_FALSE(errors.empty());
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2];
    const double worst = std::max(-errors.front(), errors.back());
    std::printf("[ MEASURE  ] playing position minus the due position (server clock): median %+.1f ms, "
                "worst %.1f ms over %zu reports (goal: within 100 ms)\n",
                median, worst, errors.size());
    std::fflush(stdout);
    // The right place in the right track (a start from the top would be 40 s off).
    EXPECT_LT(std::abs(median), 2000.0);
    screenshot("playing");

    // A plan edit on the backend: the playing segment's playlist is replaced by one whose
    // first track is the playing one. The list shows the new tracks; the player takes the
    // new segment and plays on (a change of the segments' times would re-synchronise).
    const int playsBefore = log->plays;
    const int seeksBefore = log->seeks;
    const int stopsBefore = log->stops;
    const Duration positionBefore = log->positions.back().position;
    writeDocument("users/demo/plans/plan-main", planWith({scheduled("pl-e2e-b", "Deneme B", startMs, lengthMs)}));
    ASSERT_TRUE(spinUntil([&] { return rowIds() == std::vector<std::string>{"song-01", "song-07", "song-04"}; }))
        << "the edit did not reach the list";
    spinFor(std::chrono::seconds(1));
    EXPECT_EQ(log->plays, playsBefore) << "the playing track was loaded again";
    EXPECT_EQ(log->seeks, seeksBefore) << "the playing track jumped";
    EXPECT_EQ(log->stops, stopsBefore);
    EXPECT_EQ(log->state, PlayerState::playing);
    EXPECT_GT(log->positions.back().position, positionBefore);

    // Switching a later track off leaves the playing one alone.
    QWidget* second = rowOf("song-07");
    ASSERT_TRUE(second);
    const QString check = QStringLiteral("track_check_") + second->objectName().mid(QStringLiteral("track_row_").size());
    auto* box = shownAs<QAbstractButton>(check);
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->isChecked());
    ASSERT_TRUE(click(check));
    EXPECT_TRUE(spinUntil([&] { auto* b = shownAs<QAbstractButton>(check); return b && !b->isChecked(); }));
    spinFor(std::chrono::milliseconds(500));
    EXPECT_EQ(log->plays, playsBefore);
    EXPECT_EQ(log->state, PlayerState::playing);
    screenshot("track_switched_off");

    // Manual mode: the rows can be dragged into a new order.
    ASSERT_TRUE(click(QStringLiteral("mode_manual")));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("manual_controls")) != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return rowIds().size() >= 3; }));
    const std::vector<std::string> before = rowIds();
    // The dragged row follows the pointer, so every step is mapped from a global position.
    QWidget* first = rowOf(before[0]);
    QWidget* neighbour = rowOf(before[1]);
    ASSERT_TRUE(first && neighbour);
    const QPoint start = first->mapToGlobal(first->rect().center());
    const QPoint target = neighbour->mapToGlobal(neighbour->rect().center());
    QTest::mousePress(first, Qt::LeftButton, Qt::NoModifier, first->mapFromGlobal(start));
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(first, first->mapFromGlobal(start + (target - start) * step / 10));
    QTest::mouseRelease(first, Qt::LeftButton, Qt::NoModifier, first->mapFromGlobal(target));
    ASSERT_TRUE(spinUntil([&] { return rowIds() != before; })) << "the drag changed nothing";
    const std::vector<std::string> after = rowIds();
    std::string order;
    for (const auto& id : after)
        order += id + " ";
    SCOPED_TRACE("after the drag: " + order);
    std::vector<std::string> expected = before;
    std::swap(expected[0], expected[1]);
    EXPECT_EQ(after, expected);
    screenshot("manual_reordered");

    // Changing the branch returns to the register screen and frees the branch.
    ASSERT_TRUE(click(QStringLiteral("change_branch_button")));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("change_branch_confirm")) != nullptr; }));
    ASSERT_TRUE(click(QStringLiteral("change_branch_confirm")));
    ASSERT_TRUE(spinUntil([&] { return shown(QStringLiteral("register_page")) != nullptr; }));
    EXPECT_TRUE(spinUntil([&] { return stack().readRealtime(QStringLiteral("presence/DEMO01")).is_null(); }));
}

} // namespace
} // namespace velmora::testing

int main(int argc, char** argv)
{
    velmora::testing::applyEnvironmentArguments(argc, argv);
    // The run's own preferences, cache and runtime folders; no sound card needed.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velmora-app-run-XXXXXX"));
    for (const char* name : {"config", "cache"})
        QDir(home.path()).mkpath(QString::fromLatin1(name));
    setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit().constData(), 1);
    setenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit().constData(), 1);
    setenv("VELMORA_AUDIO_OUTPUT", "null", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // The application object the engine would make: a widget application named as the
    // client is.
    QCoreApplication::setOrganizationName(QStringLiteral("velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("velmora_client"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
