// Start-up of the installed velmora_client against the local stack, beside an empty Qt
// Widgets window's start to first frame, on one private X server:
//   - process start to first frame of a new device (no stored registration: the register
//     screen);
//   - process start to the day's list on screen of a registered device (its branch record
//     and device id stored, as a store's player restarts), with its first frame beside.
//
// The host shows its window once the engine has drawn its first frame, so the window's
// MapNotify on the X server marks that frame; the empty window maps as it is shown. The
// player screen writes a debug line of velmora.app when its track list is first painted
// with rows (turned on here with QT_LOGGING_RULES), which marks the list on screen. Each
// iteration starts the program, waits for its mark, asks the window to close and waits
// for the exit.

#include "app/model/venue_model.h"
#include "common/run_task.h"
#include "platform/preferences.h"
#include "stack/local_stack.h"
#include "x11_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;

// The registered device: the demo account's branch DEMO01 (its plan has a list every
// day), and one device id for every start, so each start claims the branch as its own.
const Venue kBranch("DEMO01", "demo", "DEMO01", "Kad\xC4\xB1k\xC3\xB6y \xC5\x9Eubesi", "plan-main",
                    "Ana Yay\xC4\xB1n Plan\xC4\xB1", true);
constexpr const char* kDeviceId = "5eb0c1d2e3f405162738495a6b7c8d9e";
// What the player screen writes when its list is first painted with rows.
constexpr const char* kListPainted = "velmora.app: track list: first paint with ";

struct Setup {
    std::unique_ptr<testing::X11Session> x11;
    std::unique_ptr<stack::LocalStack> stack;
    QTemporaryDir folder;
    QString clientBin;
};

Setup& setup()
{
    static Setup* shared = [] {
        auto* s = new Setup;
        s->x11 = std::make_unique<testing::X11Session>(96);
        s->stack = std::make_unique<stack::LocalStack>();
        s->stack->start();
        s->stack->seedDefault();
        const QString prefix = s->folder.filePath(QStringLiteral("install"));
        // The installation's file list goes to the log, not into the report.
        QProcess install;
        install.setStandardOutputFile(QProcess::nullDevice());
        install.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(VELMORA_BUILD_DIR),
                                                QStringLiteral("--prefix"), prefix});
        if (!install.waitForFinished(300000) || install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0)
            throw std::runtime_error("bench_client_start: cmake --install failed");
        s->clientBin = prefix + QStringLiteral("/bin");
        QFile::remove(s->clientBin + QStringLiteral("/data/deployment.json"));
        QFile::copy(s->stack->deploymentFile(), s->clientBin + QStringLiteral("/data/deployment.json"));
        return s;
    }();
    return *shared;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    auto* reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Stores the branch record and the device id as a registration leaves them in `home`.
void storeRegistration(const QString& home)
{
    SettingsPreferences preferences(home + QStringLiteral("/config/velmora/velmora_client.ini"));
    if (!testing::runTask(preferences.setString("velmora_client.venue", kBranch.toJson().dump())) ||
        !testing::runTask(preferences.setString("velmora_client.deviceId", kDeviceId)))
        throw std::runtime_error("bench_client_start: the registration could not be stored");
}

struct Start {
    double firstFrame = 0; // seconds from the process start to its window's map
    double list = 0;       // to the list's first paint with rows, when waited for
};

// Starts `program` with `home` as its configuration and cache, waits for its first mapped
// top-level window (and, with `untilList`, for the list's first paint with rows), then
// closes it.
Start startAndMeasure(const QString& program, const QString& home, bool untilList)
{
    Setup& s = setup();
    xcb_connection_t* connection = xcb_connect(s.x11->display().toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection))
        throw std::runtime_error("bench_client_start: no X connection");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    // A round trip, so the selection is in force before the program starts.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));

    QProcess process;
    auto env = s.x11->environment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("VELMORA_AUDIO_OUTPUT"), QStringLiteral("null"));
    env.remove(QStringLiteral("VELMORA_DEPLOYMENT"));
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    if (untilList)
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velmora.app.debug=true"));
    process.setProcessEnvironment(env);

    QEventLoop loop;
    xcb_window_t mapped = XCB_WINDOW_NONE;
    std::optional<Steady::time_point> mappedAt;
    std::optional<Steady::time_point> listAt;
    auto done = [&] { return mappedAt && (!untilList || listAt); };
    auto readX = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (!map->override_redirect && mapped == XCB_WINDOW_NONE) {
                    mapped = map->window;
                    mappedAt = Steady::now();
                }
            }
            std::free(event);
        }
        if (done())
            loop.quit();
    };
    QSocketNotifier xEvents(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(&xEvents, &QSocketNotifier::activated, &loop, readX);
    // The program's own lines still reach this program's log.
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, [&] {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine();
            if (!listAt && line.startsWith(kListPainted))
                listAt = Steady::now();
            std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
        }
        if (done())
            loop.quit();
    });
    process.setReadChannel(QProcess::StandardError);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

    const auto started = Steady::now();
    process.start(program, {});
    limit.start(std::chrono::seconds(60));
    readX();
    if (!done())
        loop.exec();
    if (!done()) {
        process.kill();
        process.waitForFinished(10000);
        xcb_disconnect(connection);
        throw std::runtime_error("bench_client_start: " + std::string(mappedAt ? "no list" : "no window") + " from " +
                                 program.toStdString());
    }

    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = mapped;
    close.type = atom(connection, "WM_PROTOCOLS");
    close.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    xcb_send_event(connection, 0, mapped, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    xcb_flush(connection);
    process.waitForFinished(30000);
    const QByteArray rest = process.readAllStandardError();
    std::fwrite(rest.constData(), 1, static_cast<std::size_t>(rest.size()), stderr);
    xcb_disconnect(connection);
    Start result;
    result.firstFrame = std::chrono::duration<double>(*mappedAt - started).count();
    if (listAt)
        result.list = std::chrono::duration<double>(*listAt - started).count();
    return result;
}

// Until the branch's presence record of the run before is gone (the backend removes it
// once that run's connection has ended), so every start claims a free branch.
void awaitBranchFree()
{
    const auto until = Steady::now() + std::chrono::seconds(10);
    while (!setup().stack->readRealtime(QStringLiteral("presence/DEMO01")).is_null() && Steady::now() < until)
        testing::waitForEvents(20);
}

double clientMean = 0;
double listMean = 0;
double listFirstFrameMean = 0;
double emptyMean = 0;

void firstFrames(benchmark::State& state, const QString& program)
{
    double total = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        const double seconds = startAndMeasure(program, home.path(), false).firstFrame;
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ms"] = benchmark::Counter(total * 1000.0 / state.iterations());
}

void BM_ClientStartToFirstFrame(benchmark::State& state)
{
    firstFrames(state, setup().clientBin + QStringLiteral("/velmora_client"));
    clientMean = state.counters["ms"];
}

void BM_ClientStartToDayListOnScreen(benchmark::State& state)
{
    const QString program = setup().clientBin + QStringLiteral("/velmora_client");
    double list = 0;
    double frame = 0;
    for (auto _ : state) {
        awaitBranchFree();
        QTemporaryDir home;
        storeRegistration(home.path());
        const Start start = startAndMeasure(program, home.path(), true);
        list += start.list;
        frame += start.firstFrame;
        state.SetIterationTime(start.list);
    }
    state.counters["ms"] = benchmark::Counter(list * 1000.0 / state.iterations());
    state.counters["first_frame_ms"] = benchmark::Counter(frame * 1000.0 / state.iterations());
    listMean = state.counters["ms"];
    listFirstFrameMean = state.counters["first_frame_ms"];
}

void BM_EmptyQtWindowStartToFirstFrame(benchmark::State& state)
{
    firstFrames(state, QStringLiteral(VELMORA_EMPTY_QT_WINDOW));
    emptyMean = state.counters["ms"];
    if (clientMean > 0 && emptyMean > 0)
        state.counters["client_over_empty"] = clientMean / emptyMean;
    if (listMean > 0 && emptyMean > 0)
        state.counters["list_over_empty"] = listMean / emptyMean;
}

BENCHMARK(BM_ClientStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ClientStartToDayListOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EmptyQtWindowStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (clientMean > 0 && emptyMean > 0)
        std::printf("start to first frame: velmora_client %.1f ms, empty Qt window %.1f ms, ratio %.2f\n", clientMean,
                    emptyMean, clientMean / emptyMean);
    if (listMean > 0 && emptyMean > 0)
        std::printf("start to the day's list on screen: velmora_client %.1f ms (registered device, its first frame "
                    "%.1f ms), empty Qt window's first frame %.1f ms, ratio %.2f\n",
                    listMean, listFirstFrameMean, emptyMean, listMean / emptyMean);
    benchmark::Shutdown();
    return 0;
}
