#pragma once

// libcurl's multi interface on the calling thread's Qt event loop: a read and a write
// QSocketNotifier for every socket curl asks to watch, one QTimer for curl's own timer.
//
//   CurlMulti multi;
//   multi.add(easy, [](CURLcode result) { … });   // called once, when the transfer ends
//   multi.remove(easy);                             // or: ends it early, without the call
//
// Nothing here calls curl from inside one of curl's callbacks: the socket and timer
// callbacks only note what to watch, and a transfer's end is read from
// curl_multi_info_read after every curl_multi_socket_action returned. The completion of a
// transfer runs then, with the easy handle already removed, so it may add or remove
// transfers itself. A notifier is never deleted inside its own signal.
//
// The connection cache, and so the connections kept between transfers, belong to the
// multi handle: they live as long as this object.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace velmora::detail {

class CurlMulti {
public:
    using Completion = std::function<void(CURLcode)>;

    // `maxConnections`: connections kept open in the cache, in use or idle.
    explicit CurlMulti(long maxConnections);
    // Transfers still running are removed without their completions.
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Starts `easy` (owned by the caller, who keeps it until `done` ran or it was removed).
    // False when curl refused it; `done` is then never called.
    bool add(CURL* easy, Completion done);
    // Ends `easy` if it is still running; its completion is not called.
    void remove(CURL* easy);

private:
    // The notifiers of one socket; either is absent while curl does not wait for it.
    struct Watch {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int events);
    void finishDone();
    void discard(std::unique_ptr<QSocketNotifier> notifier);

    CURLM* _multi = nullptr;
    std::unique_ptr<QTimer> _timer;
    std::map<curl_socket_t, Watch> _watches;
    std::map<CURL*, Completion> _running;
    int _acting = 0; // depth of curl_multi_socket_action calls on the stack
};

} // namespace velmora::detail
