#pragma once

// A class-data-sharing archive of the Firestore emulator's start-up: the classes Java
// loads until the emulator answers, parsed once and mapped by later starts, which then
// come up in about half the time. The build makes it (velmora-stack java-archive); a
// start without it, or with one java refuses (another JDK, another jar), is a plain start.

#include "local_stack.h"

#include <QString>

namespace velmora::stack {

enum class JavaArchiveOutcome {
    present,     // java accepts the archive that was there
    made,        // a training run made it
    unavailable, // java could not make one (the reason says why); no archive was left behind
};

// Makes `options.javaArchive` unless java already accepts the one there: starts the
// emulator once with -XX:ArchiveClassesAtExit on a temporary file, waits until it answers,
// ends it, checks the file with java and only then moves it into place, so the archive is
// whole or absent whatever happens meanwhile.
JavaArchiveOutcome makeJavaArchive(const LocalStack::Options& options, QString* reason = nullptr);

// Whether `java` maps `archive` for the emulator's jar (-Xshare:on refuses to start otherwise).
bool javaAcceptsArchive(const LocalStack::Options& options, const QString& archive);

} // namespace velmora::stack
