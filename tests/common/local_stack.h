#pragma once

// The local backend for integration tests: one stack per test binary, started on first
// use and stopped when the application object goes away (its servers die with the
// process in any case). VELMORA_DEPLOYMENT names its deployment file, which lies in the
// stack's temporary folder, so code under test finds the stack as the app would.

#include "stack/local_stack.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <QString>

namespace velmora::testing {

// The binary's stack; the first call starts it (and throws StackError when it cannot).
stack::LocalStack& localStack();

// A song clip for fixtures: {"kind": "song", "id": id, "tone": hz, "seconds": s}, a
// short file generated once into the build's media cache.
Json songClip(const std::string& id, double hz, int seconds = 5);
// An announcement clip, spoken Turkish: {"kind": "announcement", "userId", "id", "speak", "seconds"}.
Json announcementClip(const std::string& userId, const std::string& id, const std::string& text, int seconds = 4);

// Base of test fixtures that use the stack: every case starts from an empty stack
// (no documents, no realtime values, no faults).
class LocalStackTest : public ::testing::Test {
protected:
    void SetUp() override;

    static stack::LocalStack& stack() { return localStack(); }
    static QString deploymentFile() { return localStack().deploymentFile(); }
    static void seed(const Json& fixture) { localStack().seed(fixture); }
};

} // namespace velmora::testing
