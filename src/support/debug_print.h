#pragma once

// The developer's trace lines ("[Player] …" and the like) on standard output. They are
// paced so that a burst of lines cannot flood a slow terminal or pipe and stall the event
// loop: at most 12 KiB are written per second, and lines beyond that wait, in order, for
// the next second. Everything here runs on the application's event-loop thread.

#include <functional>
#include <string>

namespace velmora {

// Writes `line` and a line break (paced as above). A line may itself hold line breaks.
void debugPrint(std::string line);

// Where lines go in place of standard output, unpaced; tests capture them with it. An
// empty sink restores standard output. Returns the previous sink.
using DebugPrintSink = std::function<void(const std::string& line)>;
DebugPrintSink setDebugPrintSink(DebugPrintSink sink);

} // namespace velmora
