// The realtime client's public face and the glue between its three parts: the session
// with the server (realtime_session.h), the request queue (request_queue.h) and the local
// tree of server data, pending writes and views (local_tree.h). What ties them is here:
// listens, on-disconnect removals and calls going out again after a reconnection, what
// the server pushes going into the tree, and the transactions' round trips.

#include "plugins/database/websocket_database.h"

#include "plugins/database/local_tree.h"
#include "plugins/database/realtime_session.h"
#include "plugins/database/request_queue.h"
#include "plugins/database/server_messages.h"

#include "platform/firebase_app.h"
#include "support/clock.h"
#include "support/deferred.h"
#include "support/scope.h"
#include "support/stream.h"
#include "wire/rtdb_hash.h"

#include <map>

namespace velmora::database {
namespace {

using wire::Path;
using wire::isPrefix;

// Throws RealtimeDatabaseError "invalid_path", so a bad path stops a public method before anything
// is queued or opened.
Path toPath(const std::string& text)
{
    auto parsed = wire::parsePath(text);
    if (!parsed)
        throw RealtimeDatabaseError("invalid_path", "invalid database path \"" + text + "\": " + parsed.error().message);
    return *parsed;
}

std::string wirePath(const Path& path)
{
    return "/" + wire::pathString(path);
}

// The state of one transaction across its runs.
struct Transaction {
    // The tree's transaction state, reused on every rerun after a "datastale" answer.
    LocalTree::Transaction local;
    TransactionHandler handler;
    Deferred<TransactionResult> done;
    // Counts "datastale" answers toward options.maxTransactionRetries.
    int staleRuns = 0;
};

} // namespace

// Members are built in declaration order: scope comes before requests and session, which take
// references to it, and tree gets a lambda reading session, which is built after tree; that lambda
// is only valid to call once session exists.
struct WebSocketDatabase::Impl {
    Impl(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth, const WebSocketDatabaseOptions& given)
        : options(given)
        , clock(given.clock ? *given.clock : Clock::system())
        , requests(clock, scope, given.connectionWait)
        , tree([this] { return session.serverNow(); })
        , session(std::move(app), std::move(auth), given, clock, scope, requests,
                  {[this] { restore(); }, [this](bool wasUp) { onLost(wasUp); },
                   [this](const ServerMessage& message) { onData(message); },
                   [this](const std::string& reason) { failEverything(reason); }})
    {
    }

    WebSocketDatabaseOptions options;
    // The clock from the options when one is given, else the system clock.
    Clock& clock;
    // The client's work: timer callbacks, reply handlers and the auth step do nothing
    // once it is disposed.
    Scope scope;
    RequestQueue requests;
    LocalTree tree;
    RealtimeSession session;
    // Used as a set of paths; the value is always true.
    std::map<Path, bool> armedRemovals; // on-disconnect removals the server accepted

    // Ends the client: nothing reconnects, every request and listener fails.
    void close(const std::string& reason)
    {
        // The session is closed first so nothing reconnects, then the scope is disposed so guarded
        // timers and handlers stop, and only then are the remaining handlers called.
        session.close();
        scope.dispose();
        // Runs after dispose, so handlers that check a scope guard see it gone: a write's handler
        // skips the tree, and a transaction's rejects with "the database client was closed"
        // instead of `reason`.
        failEverything(reason);
    }

    void failEverything(const std::string& reason)
    {
        requests.failAll(reason);
        tree.failAll(reason);
    }

    void onData(const ServerMessage& message)
    {
        using Kind = ServerMessage::Kind;
        if (message.kind == Kind::set) {
            tree.serverSet(message.path, message.payload);
        } else if (message.kind == Kind::merge) {
            // A merge the tree refuses drops the connection instead of leaving the tree partly
            // applied.
            if (auto merged = tree.serverMerge(message.path, message.payload); !merged)
                session.dropConnection("merge refused: " + merged.error().message);
        } else if (message.kind == Kind::listenRevoked) {
            tree.failView(message.path, "permission_denied", "the server revoked the listener");
        }
    }

    void onLost(bool wasUp)
    {
        // Called even when the connection never came up, so unsent calls begin their connection
        // wait.
        requests.connectionLost();
        // Only a connection that had been up had removals armed on the server, so only then are
        // they applied locally.
        if (!wasUp)
            return;
        // The server applies our on-disconnect removals now; so do we.
        std::vector<Path> removed;
        for (const auto& [path, _] : armedRemovals)
            removed.push_back(path);
        tree.serverRemoved(removed);
    }

    // A new connection is past its auth step: listens, removals and calls go out again.
    void restore()
    {
        // On the new connection listens go out first, then the armed removals, then the queued
        // calls in their issue order.
        for (const auto& path : tree.viewPaths())
            sendListen(path);
        for (const auto& [path, _] : armedRemovals) {
            requests.send("o", {{"p", wirePath(path)}, {"d", nullptr}},
                          scope.guarded([this, path](const std::string& status, const Json&) {
                              // A removal the server no longer accepts is forgotten, so it is not
                              // applied locally at the next loss.
                              if (status != "ok")
                                  armedRemovals.erase(path);
                          }));
        }
        requests.sendOutstanding();
    }

    // Queues a call; it goes out now or on the next connection. With a deadline the call
    // fails with "disconnected" when it has no answer by then, sent or not.
    void enqueue(const std::string& action, Json body, ReplyHandler onReply, std::optional<Duration> deadline = {})
    {
        // After shutdown the handler is called at once, before this returns, with the shutdown
        // reason.
        if (session.isShutDown()) {
            onReply("disconnected", session.shutdownReason());
            return;
        }
        // The call is sent now only when the session is ready; ensureConnected then starts a
        // connection if none exists.
        requests.enqueue(action, std::move(body), std::move(onReply), deadline, session.isReady());
        session.ensureConnected();
    }

    // --- listens --------------------------------------------------------------------

    void sendListen(const Path& path)
    {
        // The generation at sending: an answer seen after the connection changed is ignored, since
        // restore sends the listen again on the new one.
        const std::uint64_t generation = session.generation();
        const Json body = {{"p", wirePath(path)}, {"h", tree.serverHash(path)}};
        requests.send("q", body, scope.guarded([this, path, generation](const std::string& status, const Json& data) {
            if (session.generation() != generation)
                return;
            if (status == "ok")
                tree.listenAccepted(path);
            else
                tree.failView(path, status.empty() ? "unknown" : status,
                              replyText(data).empty() ? "the server refused the listener" : replyText(data));
        }));
    }

    void acquireView(const Path& path)
    {
        // A listen is sent only when openView returns true and the session is ready; otherwise
        // restore sends it for the tree's view paths after the next auth step.
        if (tree.openView(path) && session.isReady())
            sendListen(path);
        session.ensureConnected();
    }

    // The view of `path` went: the server need not send its data any more.
    void viewReleased(const Path& path)
    {
        // With no ready session nothing is sent; the answer is not needed, so the handler does
        // nothing.
        if (session.isReady())
            requests.send("n", {{"p", wirePath(path)}}, [](const std::string&, const Json&) {});
    }

    // Starts a listening; the returned function ends it (and does nothing once the
    // client is gone).
    std::function<void()> listen(const Path& path, WebSocketDatabase::ListenerCallbacks callbacks)
    {
        // A closed client reports through onError, using a default text when the reason is empty,
        // and returns a stop function that does nothing.
        if (session.isShutDown()) {
            if (callbacks.onError)
                callbacks.onError(databaseError("disconnected", session.shutdownReason().empty()
                                                                    ? "the database client was closed"
                                                                    : session.shutdownReason()));
            return [] {};
        }
        acquireView(path);
        const std::uint64_t id = tree.addListener(path, {callbacks.onValue, callbacks.onError});
        return scope.guarded([this, path, id] {
            // When removeListener returns true, the server is told to stop sending the path's
            // data.
            if (tree.removeListener(path, id))
                viewReleased(path);
        });
    }

    // --- transactions ---------------------------------------------------------------

    void finishTransaction(const std::shared_ptr<Transaction>& t)
    {
        // When endTransaction returns true, the view the transaction held goes as well.
        if (tree.endTransaction(t->local))
            viewReleased(t->local.path);
    }

    void runAttempt(const std::shared_ptr<Transaction>& t)
    {
        LocalTree::Run run = tree.runTransaction(t->local, t->handler);
        switch (run.outcome) {
        case LocalTree::Run::Outcome::fail:
            finishTransaction(t);
            t->done.reject(run.error);
            return;
        case LocalTree::Run::Outcome::abort:
            finishTransaction(t);
            // An aborting handler resolves with committed false and the current value.
            t->done.resolve({false, run.current});
            return;
        case LocalTree::Run::Outcome::propose:
            break;
        }
        // The hash from the run goes with the proposal; a "datastale" answer triggers another run
        // below.
        const Json body = {{"p", wirePath(t->local.path)}, {"d", run.proposed}, {"h", run.hash}};
        // A scope guard is captured instead of using guarded so the handler still runs after close
        // and settles done; a guarded wrapper would be dropped and leave the transaction pending.
        enqueue("p", body, [this, guard = scope.guard(), t](const std::string& status, const Json& data) {
            if (!guard) {
                t->done.reject(databaseError("disconnected", "the database client was closed"));
                return;
            }
            if (status == "ok") {
                const Json committed = tree.commitTransaction(t->local);
                finishTransaction(t);
                t->done.resolve({true, committed});
            } else if (status == "datastale") {
                // With maxTransactionRetries 3, the first and second "datastale" answers each
                // rerun, and the third rejects with "maxretry" after three proposals.
                if (++t->staleRuns >= options.maxTransactionRetries) {
                    finishTransaction(t);
                    t->done.reject(databaseError("maxretry", "the transaction had too many retries"));
                } else {
                    // Runs the handler again on the tree's current data and proposes the new
                    // result.
                    runAttempt(t);
                }
            } else {
                finishTransaction(t);
                t->done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
            }
        });
    }
};

WebSocketDatabase::WebSocketDatabase(std::shared_ptr<FirebaseApp> app, std::shared_ptr<AuthClient> auth,
                                     WebSocketDatabaseOptions options)
    : _impl(std::make_unique<Impl>(std::move(app), std::move(auth), options))
{
}

WebSocketDatabase::~WebSocketDatabase()
{
    // Closing here fails every outstanding request and listener before _impl is destroyed.
    _impl->close("the database client was closed");
}

bool WebSocketDatabase::isConnected() const
{
    return _impl->session.isReady();
}

int WebSocketDatabase::connectionCount() const
{
    return _impl->session.connectionCount();
}

Duration WebSocketDatabase::serverTimeOffset() const
{
    return _impl->session.serverTimeOffset();
}

bool WebSocketDatabase::isReconnectScheduled() const
{
    return _impl->session.isReconnectScheduled();
}

std::string WebSocketDatabase::shutdownReason() const
{
    return _impl->session.shutdownReason();
}

QCoro::Task<TransactionResult> WebSocketDatabase::runTransaction(std::string pathText, TransactionHandler handler)
{
    // Shared because the reply handlers and this coroutine both hold the transaction across its
    // runs.
    auto t = std::make_shared<Transaction>();
    t->local.path = toPath(pathText);
    t->handler = std::move(handler);
    Impl& impl = *_impl;
    // The view is opened before the transaction begins, so the path is listened to while it runs.
    impl.acquireView(t->local.path);
    impl.tree.beginTransaction(t->local);
    impl.runAttempt(t);
    co_return co_await t->done; // touches nothing of the client afterwards
}

QCoro::Task<Json> WebSocketDatabase::get(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    // A complete listening of the path or above it already holds the answer.
    if (impl.session.isReady() && impl.tree.holdsComplete(path))
        co_return impl.tree.visible(path);
    Deferred<Json> done;
    impl.enqueue(
        "g", {{"p", wirePath(path)}, {"q", Json::object()}},
        [done](const std::string& status, const Json& data) {
            if (status == "ok")
                done.resolve(wire::normalizeNode(data));
            else
                done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
        },
        impl.options.readTimeout);
    co_return co_await done;
}

QCoro::Task<void> WebSocketDatabase::set(std::string pathText, Json value)
{
    const Path path = toPath(pathText);
    // The value is checked against the path before the tree or the queue sees it; a bad one throws
    // "invalid_value".
    if (auto valid = wire::validateNode(value, path); !valid)
        throw RealtimeDatabaseError("invalid_value", valid.error().message);
    Impl& impl = *_impl;
    // The write goes into the local tree before the request is queued; finishWrite settles it with
    // the server's outcome.
    const std::uint64_t writeId = impl.tree.addWrite(path, value);
    DeferredSignal done;
    impl.enqueue("p", {{"p", wirePath(path)}, {"d", value}},
                 [self = &impl, guard = impl.scope.guard(), done, writeId](const std::string& status, const Json& data) {
                     if (guard)
                         self->tree.finishWrite(writeId, status == "ok");
                     if (status == "ok")
                         done.resolve({});
                     else
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                 });
    co_await done;
}

QCoro::Task<void> WebSocketDatabase::onDisconnectRemove(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    DeferredSignal done;
    impl.enqueue("o", {{"p", wirePath(path)}, {"d", nullptr}},
                 [self = &impl, guard = impl.scope.guard(), done, path](const std::string& status, const Json& data) {
                     if (status == "ok") {
                         // Only an accepted removal is recorded, so onLost and restore act only on
                         // removals the server took.
                         if (guard)
                             self->armedRemovals[path] = true;
                         done.resolve({});
                     } else {
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                     }
                 });
    co_await done;
}

QCoro::Task<void> WebSocketDatabase::onDisconnectCancel(std::string pathText)
{
    const Path path = toPath(pathText);
    Impl& impl = *_impl;
    DeferredSignal done;
    impl.enqueue("oc", {{"p", wirePath(path)}},
                 [self = &impl, guard = impl.scope.guard(), done, path](const std::string& status, const Json& data) {
                     if (status == "ok") {
                         if (guard)
                             std::erase_if(self->armedRemovals, [&](const auto& entry) { return isPrefix(path, entry.first); });
                         done.resolve({});
                     } else {
                         done.reject(databaseError(status.empty() ? "unknown" : status, replyText(data)));
                     }
                 });
    co_await done;
}

std::function<void()> WebSocketDatabase::listen(const std::string& pathText, ListenerCallbacks callbacks)
{
    return _impl->listen(toPath(pathText), std::move(callbacks));
}

Stream<Json> WebSocketDatabase::valueChanges(std::string pathText)
{
    const Path path = toPath(pathText); // an invalid path throws here, before any stream exists
    return Stream<Json>([impl = _impl.get(), guard = _impl->scope.guard(), path](StreamSink<Json> sink) -> Teardown {
        // The guard is checked when the stream is subscribed; a client already closed gets one
        // error and a closed stream.
        if (!guard) {
            sink.addError(databaseError("disconnected", "the database client was closed"));
            sink.close();
            return {};
        }
        // Each value from the listener goes to the sink; an error ends the stream by closing the
        // sink after it.
        auto stop = impl->listen(path, {[sink](const Json& value) mutable { sink.add(value); },
                                        [sink](std::exception_ptr error) mutable {
                                            sink.addError(error);
                                            sink.close();
                                        }});
        // Ending the subscription calls the stop function from listen, which removes the listener.
        return syncTeardown(std::move(stop));
    });
}

} // namespace velmora::database
