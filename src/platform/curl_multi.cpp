/*
 * Runs libcurl transfers from the Qt event loop. curl's socket callback reaches watch(), which
 * keeps a read and a write QSocketNotifier per socket, and its timer callback arms the single-shot
 * _timer. A notifier's activation or the timer's timeout calls act(), which hands the event to
 * curl_multi_socket_action; finishDone() then reads the ended transfers and calls their
 * completions. _running maps each added easy handle to its completion and is the record of which
 * transfers are live. _acting counts act() calls on the stack so that discard() defers deleting a
 * notifier while one may be emitting.
 */
#include "platform/detail/curl_multi.h"

#include <QSocketNotifier>
#include <QTimer>

#include <mutex>
#include <utility>
#include <vector>

namespace velmora::detail {
namespace {

void initialiseCurlOnce()
{
    static std::once_flag once;
    // Every CurlMulti in the process shares this one initialisation, and nothing here undoes it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

CurlMulti::CurlMulti(long maxConnections) : _timer(std::make_unique<QTimer>())
{
    initialiseCurlOnce();
    _multi = curl_multi_init();
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_MAXCONNECTS, maxConnections);
    _timer->setSingleShot(true);
    _timer->setTimerType(Qt::PreciseTimer);
    // The timeout tells curl its timer ran out (CURL_SOCKET_TIMEOUT, no events); onTimer arms the
    // next wait whenever curl asks for one.
    QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti()
{
    _timer->stop();
    // std::exchange empties _running before the handles are removed, and the completions are
    // destroyed without being called.
    for (const auto& [easy, done] : std::exchange(_running, {}))
        curl_multi_remove_handle(_multi, easy);
    // Closes the kept connections; curl may still report sockets to forget meanwhile.
    curl_multi_cleanup(_multi);
    // Sockets that curl did not report as removed during cleanup are still here; their notifiers
    // go now, or later through deleteLater when destruction happens inside act().
    for (auto& [socket, watch] : std::exchange(_watches, {})) {
        discard(std::move(watch.read));
        discard(std::move(watch.write));
    }
}

bool CurlMulti::add(CURL* easy, Completion done)
{
    if (curl_multi_add_handle(_multi, easy) != CURLM_OK)
        return false;
    // Recorded only after curl accepted the handle, so a refused handle never appears in _running.
    _running[easy] = std::move(done);
    return true;
}

void CurlMulti::remove(CURL* easy)
{
    // Only handles still in _running are removed from curl: a handle whose completion already ran,
    // or one never added, is ignored, so a second call does nothing.
    if (_running.erase(easy) > 0)
        curl_multi_remove_handle(_multi, easy);
}

int CurlMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*)
{
    static_cast<CurlMulti*>(self)->watch(socket, what);
    return 0;
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* self)
{
    QTimer& timer = *static_cast<CurlMulti*>(self)->_timer;
    // A negative timeout means curl wants no timer. Otherwise the wait is capped at 24 hours
    // (86,400,000 ms) to fit QTimer's int milliseconds; a 0 ms wait fires on the event loop's next
    // pass.
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void CurlMulti::watch(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        if (auto it = _watches.find(socket); it != _watches.end()) {
            discard(std::move(it->second.read));
            discard(std::move(it->second.write));
            _watches.erase(it);
        }
        return;
    }
    // operator[] creates an empty Watch the first time curl names a socket.
    Watch& watch = _watches[socket];
    const auto want = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type, bool wanted,
                          int events) {
        // An unwanted direction is only disabled, not deleted, because watch() runs inside
        // curl_multi_socket_action, possibly from that notifier's own activation; the same
        // notifier is enabled again when curl wants that direction later.
        if (!wanted) {
            if (notifier)
                notifier->setEnabled(false);
            return;
        }
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(qintptr(socket), type);
            // The lambda carries its direction's flag, so a read notifier reports CURL_CSELECT_IN
            // to act() and a write notifier CURL_CSELECT_OUT.
            QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                             [this, socket, events] { act(socket, events); });
        }
        notifier->setEnabled(true);
    };
    want(watch.read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT, CURL_CSELECT_IN);
    want(watch.write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT, CURL_CSELECT_OUT);
}

void CurlMulti::act(curl_socket_t socket, int events)
{
    ++_acting;
    int running = 0;
    curl_multi_socket_action(_multi, socket, events, &running);
    finishDone();
    --_acting;
}

void CurlMulti::finishDone()
{
    // Collected first: a completion may add or remove transfers.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(_multi, &left))
        if (message->msg == CURLMSG_DONE)
            done.emplace_back(message->easy_handle, message->data.result);
    // Example: A and B end together and A's completion removes B; B is then gone from _running and
    // is skipped without a call. Removing the handle before the call lets a completion add the
    // same easy handle again.
    for (const auto& [easy, result] : done) {
        const auto it = _running.find(easy);
        if (it == _running.end())
            continue; // removed by an earlier completion
        Completion completion = std::move(it->second);
        _running.erase(it);
        curl_multi_remove_handle(_multi, easy);
        completion(result);
    }
}

void CurlMulti::discard(std::unique_ptr<QSocketNotifier> notifier)
{
    if (!notifier)
        return;
    // Disabled and disconnected first so a deferred notifier triggers nothing more; with _acting
    // at zero the unique_ptr deletes it on return.
    notifier->setEnabled(false);
    QObject::disconnect(notifier.get(), nullptr, nullptr, nullptr);
    // The notifier may be the one whose signal is being handled.
    if (_acting > 0)
        notifier.release()->deleteLater();
}

} // namespace velmora::detail
