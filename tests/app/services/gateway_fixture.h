#pragma once

// A gateway over fakes of every client, and a recorder of stream events.

#include "app/services/firebase_audio_source.h"
#include "common/fakes/fake_backend_clients.h"
#include "common/fakes/fake_document_database.h"
#include "common/run_task.h"
#include "support/clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <vector>

namespace velmora::testing {

// Everything a listened stream delivered.
template <typename T>
struct Recorder {
    std::vector<T> values;
    std::vector<std::exception_ptr> errors;
    bool done = false;
    Subscription subscription;

    void listen(Stream<T> stream)
    {
        subscription = stream.listen([this](T value) { values.push_back(std::move(value)); },
                                     [this](std::exception_ptr e) { errors.push_back(e); }, [this] { done = true; });
    }
    std::size_t events() const { return values.size() + errors.size(); }

    // A listening left running would keep its whole pipeline alive.
    ~Recorder()
    {
        if (subscription.isActive())
            runTask(subscription.cancel());
    }
};

// Lets queued stream events and resumed coroutines run until nothing is left to do.
inline void settle()
{
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

class GatewayTest : public ::testing::Test {
public:
    std::shared_ptr<FakeDocumentDatabase> firestore = std::make_shared<FakeDocumentDatabase>();
    std::shared_ptr<FakeFunctionsClient> functions = std::make_shared<FakeFunctionsClient>();
    std::shared_ptr<FakeAuthClient> auth = std::make_shared<FakeAuthClient>();
    std::shared_ptr<FakeRealtimeDatabase> database = std::make_shared<FakeRealtimeDatabase>();
    std::shared_ptr<FakeNtpClient> ntp = std::make_shared<FakeNtpClient>();
    FakeClock clock;
    FirebaseAudioSource gateway{firestore, functions, auth, database, ntp, clock};

    GatewayTest() { functions->auth = auth.get(); }
};

} // namespace velmora::testing
