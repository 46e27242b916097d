#pragma once

namespace velmora {

// Started from a console, the process writes to that console; started under a debugger
// without one, it opens a console of its own for its output. Otherwise it has none.
void attachOutputConsole();

// Opens a console of its own and points the standard output and error streams at it;
// nothing happens when no console can be made.
void openDebugConsole();

} // namespace velmora
