#include "platform/detail/http_client.h"

#include "platform/detail/curl_multi.h"
#include "support/deferred.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace velmora::detail {
namespace {

// Connections the client keeps open, in use or idle, to all its servers together.
constexpr long kMaxConnections = 16;

using Failure = HttpOutcome::Failure;

HttpOutcome failed(Failure failure, std::string diagnostic)
{
    HttpOutcome outcome;
    outcome.failure = failure;
    outcome.diagnostic = std::move(diagnostic);
    return outcome;
}

bool isToken(QByteArrayView text)
{
    const auto tokenChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), tokenChar);
}

// A value that would end its header line, and start another, is never sent.
bool isHeaderValue(QByteArrayView text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The server a connection goes to, as curl tells its connections apart.
std::string originOf(const QUrl& url)
{
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return (secure ? "https://" : "http://") + url.host().toLower().toStdString() + ':'
           + std::to_string(url.port(secure ? 443 : 80));
}

// One request on its way: its easy handle and what curl's callbacks fill in. The call's
// coroutine holds it, so it may outlive the client (it is then no longer in curl's hands).
struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    QByteArray requestBody;
    HttpLimits limits;
    char error[CURL_ERROR_SIZE] = {};

    qsizetype headBytes = 0; // of the head being read
    int status = 0;          // of the head being read
    HttpHeaders responseHeaders;
    QByteArray body;
    std::string refused; // why the answer was refused as it came, if it was
    HttpReceiver receiver;  // of a get
    bool receiverEnded = false;
    std::shared_ptr<std::function<void()>> cancelHook; // of a get

    std::string origin;
    HttpOutcome outcome;
    DeferredSignal done;
    TimerHandle deadline;
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    Transfer& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, qsizetype(bytes)).trimmed();
    // Every head (an interim 1xx one, the final one) starts with its status line.
    if (line.startsWith("HTTP/")) {
        transfer.headBytes = 0;
        transfer.responseHeaders.clear();
        const qsizetype space = line.indexOf(' ');
        transfer.status = space < 0 ? 0 : line.mid(space + 1, 3).toInt();
    }
    transfer.headBytes += qsizetype(bytes);
    if (transfer.headBytes > transfer.limits.maxHeadBytes) {
        transfer.refused = "the answer's head is larger than " + std::to_string(transfer.limits.maxHeadBytes) + " bytes";
        return 0;
    }
    if (!transfer.receiver.head)
        return bytes;
    if (line.isEmpty()) { // the head's end
        if (transfer.status >= 200 && !transfer.receiver.head(transfer.status, transfer.responseHeaders)) {
            transfer.receiverEnded = true;
            return 0;
        }
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        transfer.responseHeaders.emplace_back(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    Transfer& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.receiver.body) {
        if (transfer.receiver.body(QByteArrayView(data, qsizetype(bytes))))
            return bytes;
        transfer.receiverEnded = true;
        return 0;
    }
    if (transfer.body.size() + qsizetype(bytes) > transfer.limits.maxBodyBytes) {
        transfer.refused = "the answer's body is larger than " + std::to_string(transfer.limits.maxBodyBytes) + " bytes";
        return 0;
    }
    transfer.body.append(data, qsizetype(bytes));
    return bytes;
}

HttpOutcome outcomeOf(Transfer& transfer, CURLcode result)
{
    if (result == CURLE_OK) {
        HttpOutcome outcome;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        outcome.status = int(status);
        outcome.body = std::move(transfer.body);
        return outcome;
    }
    if (transfer.receiverEnded)
        return failed(Failure::cancelled, "the receiver refused the answer");
    if (!transfer.refused.empty())
        return failed(Failure::badReply, transfer.refused);
    std::string diagnostic = transfer.error[0] ? transfer.error : curl_easy_strerror(result);
    switch (result) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // an answer without a status line (HTTP/0.9)
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
        return failed(Failure::badReply, std::move(diagnostic));
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return failed(Failure::badRequest, std::move(diagnostic));
    case CURLE_OPERATION_TIMEDOUT:
        return failed(Failure::timedOut, std::move(diagnostic));
    default: // no connection, TLS refused, the connection lost before the answer's end
        return failed(Failure::unreachable, std::move(diagnostic));
    }
}

} // namespace

struct HttpClient::Impl {
    Impl(Clock& clock, HttpClientOptions options) : clock(clock), options(std::move(options)) {}

    ~Impl()
    {
        for (const std::shared_ptr<Transfer>& transfer : std::exchange(running, {})) {
            multi.remove(transfer->easy);
            if (transfer->cancelHook)
                *transfer->cancelHook = nullptr;
            transfer->deadline.reset();
            transfer->outcome = failed(Failure::abandoned, "the client was closed");
            transfer->done.resolve({});
        }
    }

    // The easy handle of `transfer`, set up for a request to `url`; an error text when it
    // cannot be sent.
    std::optional<std::string> prepare(Transfer& transfer, const QUrl& url, const HttpHeaders& headers)
    {
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            || url.host().isEmpty())
            return "not an http or https address with a host";
        bool hasContentType = false;
        for (const auto& [name, value] : headers) {
            if (!isToken(name) || !isHeaderValue(value))
                return "a header that cannot be sent: " + name.left(64).toStdString();
            hasContentType = hasContentType || name.compare("content-type", Qt::CaseInsensitive) == 0;
            // "Name;" is curl's way of a header with an empty value ("Name:" removes one).
            const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
            transfer.headerList = curl_slist_append(transfer.headerList, line.constData());
        }
        // No header of curl's own beyond Host, Content-Length and Accept: no form type, and
        // no "Expect: 100-continue", which holds a larger body back for a second.
        if (!hasContentType)
            transfer.headerList = curl_slist_append(transfer.headerList, "Content-Type:");
        transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");

        CURL* easy = transfer.easy = curl_easy_init();
        if (!easy)
            return "no curl handle";
        const QByteArray address = url.toEncoded();
        curl_easy_setopt(easy, CURLOPT_URL, address.constData());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        if (!options.caFile.isEmpty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.toLocal8Bit().constData());

        // The idle lifetime is the Clock's: a server not called for that long gets a new
        // connection. curl's own limit on real time is set to the same length, so that it
        // neither cuts a connection sooner nor keeps one it left behind for good.
        transfer.origin = originOf(url);
        if (const auto it = lastUsed.find(transfer.origin);
            it != lastUsed.end() && clock.now() - it->second >= options.idleLifetime)
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         long(std::max<std::int64_t>(1, (options.idleLifetime.count() + 999'999) / 1'000'000)));
        return std::nullopt;
    }

    // Runs `transfer` until it ends: by curl, at its deadline (when it has one), by its
    // cancel hook (when it has one) or with the client. Touches nothing of the client
    // once it waits: the client may be gone when it resumes.
    QCoro::Task<HttpOutcome> run(std::shared_ptr<Transfer> transfer, std::optional<Duration> timeout)
    {
        Impl* impl = this;
        const std::weak_ptr<Transfer> weak = transfer;
        if (!multi.add(transfer->easy, [impl, weak](CURLcode result) {
                if (const auto t = weak.lock())
                    impl->finish(t, outcomeOf(*t, result));
            }))
            co_return failed(Failure::badRequest, "curl took no transfer");
        running.insert(transfer);
        const auto end = [impl, weak](HttpOutcome outcome) {
            if (const auto t = weak.lock()) {
                impl->multi.remove(t->easy);
                impl->finish(t, std::move(outcome));
            }
        };
        if (timeout)
            transfer->deadline =
                clock.singleShot(*timeout, [end] { end(failed(Failure::timedOut, "no whole answer within the time-out")); });
        if (transfer->cancelHook)
            *transfer->cancelHook = [end] { end(failed(Failure::cancelled, "cancelled by the caller")); };

        co_await transfer->done;
        HttpOutcome outcome = std::move(transfer->outcome);
        co_return outcome;
    }

    void finish(const std::shared_ptr<Transfer>& transfer, HttpOutcome outcome)
    {
        if (transfer->cancelHook)
            *transfer->cancelHook = nullptr;
        transfer->deadline.reset();
        transfer->outcome = std::move(outcome);
        lastUsed[transfer->origin] = clock.now();
        running.erase(transfer);
        transfer->done.resolve({});
    }

    Clock& clock;
    HttpClientOptions options;
    CurlMulti multi{kMaxConnections};
    std::set<std::shared_ptr<Transfer>> running;
    std::map<std::string, DateTime> lastUsed; // by origin: when its last call ended
};

HttpClient::HttpClient(Clock& clock, HttpClientOptions options)
    : _impl(std::make_unique<Impl>(clock, std::move(options)))
{
}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpOutcome> HttpClient::post(QUrl url, HttpHeaders headers, QByteArray body, Duration timeout)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->limits = _impl->options.limits;
    if (auto error = _impl->prepare(*transfer, url, headers))
        co_return failed(Failure::badRequest, std::move(*error));
    transfer->requestBody = std::move(body);
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(transfer->requestBody.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->requestBody.constData());

    HttpOutcome outcome = co_await _impl->run(std::move(transfer), timeout);
    co_return outcome;
}

QCoro::Task<HttpOutcome> HttpClient::get(QUrl url, HttpHeaders headers, HttpReceiver receiver, HttpCancel cancel)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->limits = _impl->options.limits;
    transfer->receiver = std::move(receiver);
    transfer->cancelHook = cancel._hook;
    if (auto error = _impl->prepare(*transfer, url, headers))
        co_return failed(Failure::badRequest, std::move(*error));
    curl_easy_setopt(transfer->easy, CURLOPT_HTTPGET, 1L);
    HttpOutcome outcome = co_await _impl->run(std::move(transfer), std::nullopt);
    co_return outcome;
}

HttpCancel::HttpCancel() : _hook(std::make_shared<std::function<void()>>()) {}

void HttpCancel::cancel() const
{
    // Taken out first: the hook ends the call, which clears it.
    if (const std::function<void()> hook = std::exchange(*_hook, nullptr))
        hook();
}

} // namespace velmora::detail
