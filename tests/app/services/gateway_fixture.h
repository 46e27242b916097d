/*
 * A fixture that builds a FirebaseAudioSource over shared fakes of the document database,
 * functions, auth, realtime database and NTP clients, plus a fake clock. The fakes are public
 * members, so tests can script their answers and inspect the calls they receive.
 */
#pragma once

// A gateway over fakes of every client.

#include "app/services/firebase_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_document_database.h"
#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "support/clock.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora::testing {

class GatewayTest : public ::testing::Test {
public:
    std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
    std::shared_ptr<FakeFunctionsClient> functions = std::make_shared<FakeFunctionsClient>();
    std::shared_ptr<FakeAuthClient> auth = std::make_shared<FakeAuthClient>();
    std::shared_ptr<FakeRealtimeDatabase> database = std::make_shared<FakeRealtimeDatabase>();
    std::shared_ptr<FakeNtpClient> ntp = std::make_shared<FakeNtpClient>();
    FakeClock clock;
    // Declared after the fakes, because members are initialised in declaration order and the
    // gateway takes them at construction.
    FirebaseAudioSource gateway{firestore, functions, auth, database, ntp, clock};

    // Gives the functions fake a raw pointer to the auth fake, so it can tell whether a user was
    // signed in at each call. The fixture's shared pointer keeps the auth fake alive.
    GatewayTest() { functions->auth = auth.get(); }
};

} // namespace velmora::testing
