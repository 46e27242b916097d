// Process start to first frame of the installed velmora_client against the local stack,
// beside an empty Qt Widgets window's start to first frame, on one private X server.
//
// The host shows its window once the engine has drawn its first frame, so the window's
// MapNotify on the X server marks that frame; the empty window maps as it is shown. Each
// iteration starts the program, waits for the map, asks the window to close and waits for
// the exit.

#include "stack/local_stack.h"
#include "x11_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>

namespace {

using namespace velmora;
using Steady = std::chrono::steady_clock;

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
        if (QProcess::execute(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(VELMORA_BUILD_DIR),
                                                        QStringLiteral("--prefix"), prefix}) != 0)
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

// Starts `program`, returns the time to its first mapped top-level window, then closes it.
double startToFirstFrame(const QString& program, const QString& home)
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
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto started = Steady::now();
    process.start(program, {});

    xcb_window_t mapped = XCB_WINDOW_NONE;
    auto mappedAt = started;
    const int fd = xcb_get_file_descriptor(connection);
    while (mapped == XCB_WINDOW_NONE) {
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
        if (mapped != XCB_WINDOW_NONE)
            break;
        if (Steady::now() - started > std::chrono::seconds(60) || process.state() == QProcess::NotRunning)
            throw std::runtime_error("bench_client_start: no window from " + program.toStdString());
        pollfd wait{fd, POLLIN, 0};
        ::poll(&wait, 1, 20);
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
    xcb_disconnect(connection);
    return std::chrono::duration<double>(mappedAt - started).count();
}

void run(benchmark::State& state, const QString& program)
{
    double total = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        const double seconds = startToFirstFrame(program, home.path());
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ms"] = benchmark::Counter(total * 1000.0 / state.iterations());
}

double clientMean = 0;
double emptyMean = 0;

void BM_ClientStartToFirstFrame(benchmark::State& state)
{
    run(state, setup().clientBin + QStringLiteral("/velmora_client"));
    clientMean = state.counters["ms"];
}

void BM_EmptyQtWindowStartToFirstFrame(benchmark::State& state)
{
    run(state, QStringLiteral(VELMORA_EMPTY_QT_WINDOW));
    emptyMean = state.counters["ms"];
    if (clientMean > 0 && emptyMean > 0)
        state.counters["client_over_empty"] = clientMean / emptyMean;
}

BENCHMARK(BM_ClientStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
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
    benchmark::Shutdown();
    return 0;
}
