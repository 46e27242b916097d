#include "support/debug_print.h"

#include "support/clock.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

namespace velmora {
namespace {

constexpr std::size_t kBytesPerWindow = 12 * 1024;
constexpr auto kWindow = std::chrono::seconds(1);

struct Pacer {
    DebugPrintSink sink;
    std::deque<std::string> waiting;
    std::chrono::steady_clock::time_point windowStart{};
    std::size_t writtenInWindow = 0;
    TimerHandle drainTimer;
};

Pacer& pacer()
{
    // Never destroyed: a timer must not outlive the application object at exit.
    static Pacer* instance = new Pacer;
    return *instance;
}

void write(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Writes waiting lines while the current window has room; arms a timer for the rest.
void drain()
{
    Pacer& p = pacer();
    const auto now = std::chrono::steady_clock::now();
    if (now - p.windowStart >= kWindow) {
        p.windowStart = now;
        p.writtenInWindow = 0;
    }
    while (!p.waiting.empty()) {
        const std::size_t size = p.waiting.front().size() + 1;
        // A window always takes at least one line, however long.
        if (p.writtenInWindow > 0 && p.writtenInWindow + size > kBytesPerWindow)
            break;
        write(p.waiting.front());
        p.writtenInWindow += size;
        p.waiting.pop_front();
    }
    if (p.waiting.empty() || !QCoreApplication::instance()) {
        // Without an event loop there is nobody to wait for: write the rest now.
        for (const auto& line : std::exchange(p.waiting, {}))
            write(line);
        return;
    }
    if (p.drainTimer && p.drainTimer->isActive())
        return;
    const auto left = std::chrono::duration_cast<Duration>(p.windowStart + kWindow - now);
    p.drainTimer = Clock::system().singleShot(left, [] { drain(); });
}

} // namespace

void debugPrint(std::string line)
{
    Pacer& p = pacer();
    if (p.sink) {
        const DebugPrintSink sink = p.sink; // the sink may replace itself
        sink(line);
        return;
    }
    p.waiting.push_back(std::move(line));
    if (p.waiting.size() == 1)
        drain();
}

DebugPrintSink setDebugPrintSink(DebugPrintSink sink)
{
    return std::exchange(pacer().sink, std::move(sink));
}

} // namespace velmora
