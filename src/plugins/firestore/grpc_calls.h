#pragma once

// The two gRPC calls of the client, on gRPC's callback API. gRPC runs their reactions on
// its own threads; each reaction that matters is handed to a receiver QObject's thread
// (the Qt event loop) with one queued call, in the order gRPC produced them. The owner
// destroys a call only after its done event has reached it (or after waitUntilDone()).

#include "google/firestore/v1/firestore.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::firestore {

using Metadata = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// Set by a reactor once its OnDone has made its last access to the reactor.
class DoneLatch {
public:
    void set();
    void wait();

private:
    std::mutex _mutex;
    std::condition_variable _condition;
    bool _done = false;
};

} // namespace detail

// A QObject on the event loop that a coroutine can wait on for a call's end.
class CallReceiver final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void finished();
};

// One Listen stream: requests (targets added and removed) are written in the order they
// are handed over, and every response is read until the call ends.
class ListenCall final : public grpc::ClientBidiReactor<google::firestore::v1::ListenRequest,
                                                        google::firestore::v1::ListenResponse> {
public:
    struct Handlers {
        std::function<void(google::firestore::v1::ListenResponse)> onMessage;
        std::function<void(grpc::Status)> onDone;
    };

    ListenCall(QObject* receiver, Handlers handlers);
    ~ListenCall() override;

    void start(google::firestore::v1::Firestore::Stub& stub, const Metadata& metadata);
    // Queues `request` behind those not yet written; dropped once the stream has ended.
    void write(google::firestore::v1::ListenRequest request);
    // Asks gRPC to end the call; its done event follows. Safe from any thread, also after
    // the call ended on its own.
    void cancel();
    // Blocks until OnDone has returned (microseconds once the done event was posted).
    void waitUntilDone();

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

private:
    QObject* _receiver;
    std::shared_ptr<Handlers> _handlers;
    std::shared_ptr<detail::DoneLatch> _latch = std::make_shared<detail::DoneLatch>();
    grpc::ClientContext _context;
    google::firestore::v1::ListenResponse _response;
    // Requests not yet written; the front one is being written while `_writing`. A hold
    // keeps the call open for writes until the read side has ended (`_closed`).
    std::mutex _writeMutex;
    std::deque<google::firestore::v1::ListenRequest> _writes;
    bool _writing = false;
    bool _closed = false;
    bool _started = false;
};

// One RunQuery call: every response is collected, then handed over with the status.
class RunQueryCall final : public grpc::ClientReadReactor<google::firestore::v1::RunQueryResponse> {
public:
    using DoneHandler = std::function<void(std::vector<google::firestore::v1::RunQueryResponse>, grpc::Status)>;

    RunQueryCall(QObject* receiver, DoneHandler onDone);
    ~RunQueryCall() override;

    void start(google::firestore::v1::Firestore::Stub& stub, const Metadata& metadata,
               google::firestore::v1::RunQueryRequest request, std::chrono::milliseconds deadline);
    void cancel();
    void waitUntilDone();

    void OnReadDone(bool ok) override;
    void OnDone(const grpc::Status& status) override;

private:
    QObject* _receiver;
    std::shared_ptr<DoneHandler> _onDone;
    std::shared_ptr<detail::DoneLatch> _latch = std::make_shared<detail::DoneLatch>();
    grpc::ClientContext _context;
    google::firestore::v1::RunQueryRequest _request;
    google::firestore::v1::RunQueryResponse _response;
    std::vector<google::firestore::v1::RunQueryResponse> _responses;
    bool _started = false;
};

} // namespace velmora::firestore
