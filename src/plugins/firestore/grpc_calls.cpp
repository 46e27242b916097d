#include "plugins/firestore/grpc_calls.h"

#include <QMetaObject>

namespace velmora::firestore {

namespace v1 = google::firestore::v1;

namespace detail {

void DoneLatch::set()
{
    std::lock_guard lock(_mutex);
    _done = true;
    _condition.notify_all();
}

void DoneLatch::wait()
{
    std::unique_lock lock(_mutex);
    _condition.wait(lock, [this] { return _done; });
}

} // namespace detail

// ---- ListenCall

ListenCall::ListenCall(QObject* receiver, Handlers handlers)
    : _receiver(receiver)
    , _handlers(std::make_shared<Handlers>(std::move(handlers)))
{
}

ListenCall::~ListenCall()
{
    if (_started) {
        // An owner going away without waiting: end the call and wait for gRPC to let go.
        _context.TryCancel();
        _latch->wait();
    }
}

void ListenCall::start(v1::Firestore::Stub& stub, const Metadata& metadata)
{
    for (const auto& [key, value] : metadata)
        _context.AddMetadata(key, value);
    stub.async()->Listen(&_context, this);
    _started = true;
    // Writes come from outside the reactions: the hold keeps the call from finishing
    // under them. Released when the read side ends.
    AddHold();
    StartRead(&_response);
    StartCall();
}

void ListenCall::write(v1::ListenRequest request)
{
    std::lock_guard lock(_writeMutex);
    if (_closed || !_started)
        return;
    _writes.push_back(std::move(request));
    if (!_writing) {
        _writing = true;
        StartWrite(&_writes.front());
    }
}

void ListenCall::OnWriteDone(bool ok)
{
    std::lock_guard lock(_writeMutex);
    _writes.pop_front();
    if (!ok) {
        // The stream is broken; the read side ends too.
        _closed = true;
        _writes.clear();
    }
    if (!_closed && !_writes.empty()) {
        StartWrite(&_writes.front());
        return;
    }
    _writing = false;
}

void ListenCall::cancel()
{
    _context.TryCancel();
}

void ListenCall::waitUntilDone()
{
    if (_started)
        _latch->wait();
}

void ListenCall::OnReadDone(bool ok)
{
    if (!ok) {
        // The stream ended: no more writes; OnDone follows once a write in flight is done.
        {
            std::lock_guard lock(_writeMutex);
            _closed = true;
        }
        RemoveHold();
        return;
    }
    QMetaObject::invokeMethod(
        _receiver,
        [handlers = _handlers, message = std::move(_response)]() mutable {
            if (handlers->onMessage)
                handlers->onMessage(std::move(message));
        },
        Qt::QueuedConnection);
    _response.Clear();
    StartRead(&_response);
}

void ListenCall::OnDone(const grpc::Status& status)
{
    auto latch = _latch; // `this` may be destroyed as soon as the latch is set
    QMetaObject::invokeMethod(
        _receiver,
        [handlers = _handlers, status] {
            if (handlers->onDone)
                handlers->onDone(status);
        },
        Qt::QueuedConnection);
    latch->set();
}

// ---- RunQueryCall

RunQueryCall::RunQueryCall(QObject* receiver, DoneHandler onDone)
    : _receiver(receiver)
    , _onDone(std::make_shared<DoneHandler>(std::move(onDone)))
{
}

RunQueryCall::~RunQueryCall()
{
    if (_started) {
        _context.TryCancel();
        _latch->wait();
    }
}

void RunQueryCall::start(v1::Firestore::Stub& stub, const Metadata& metadata, v1::RunQueryRequest request,
                         std::chrono::milliseconds deadline)
{
    for (const auto& [key, value] : metadata)
        _context.AddMetadata(key, value);
    _context.set_deadline(std::chrono::system_clock::now() + deadline);
    _request = std::move(request);
    stub.async()->RunQuery(&_context, &_request, this);
    _started = true;
    StartRead(&_response);
    StartCall();
}

void RunQueryCall::cancel()
{
    _context.TryCancel();
}

void RunQueryCall::waitUntilDone()
{
    if (_started)
        _latch->wait();
}

void RunQueryCall::OnReadDone(bool ok)
{
    if (!ok)
        return;
    _responses.push_back(std::move(_response));
    _response.Clear();
    StartRead(&_response);
}

void RunQueryCall::OnDone(const grpc::Status& status)
{
    auto latch = _latch;
    QMetaObject::invokeMethod(
        _receiver,
        [onDone = _onDone, responses = std::move(_responses), status]() mutable {
            if (*onDone)
                (*onDone)(std::move(responses), status);
        },
        Qt::QueuedConnection);
    latch->set();
}

} // namespace velmora::firestore
