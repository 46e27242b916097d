// The client's keep-alive pings against an in-process gRPC server that permits pings only
// so often without data, as every gRPC server does (five minutes by default): a client
// that pings more often is turned away with a GOAWAY ("too_many_pings") and every listen
// stream on the connection opens again. The pings must still find a connection that died
// under an idle listener. The intervals here are short; the client's defaults keep the
// same relation to the servers' default.

#include "common/run_task.h"
#include "common/stream_recorder.h"
#include "plugins/firestore/firestore_client.h"

#include "google/firestore/v1/firestore.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace v1 = google::firestore::v1;
using namespace std::chrono_literals;
using testing::StreamRecorder;
using testing::waitUntil;

// Answers every added target at once: it does not exist, and the target is current.
class ListenService final : public v1::Firestore::Service {
public:
    grpc::Status Listen(grpc::ServerContext*,
                        grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest>* stream) override
    {
        ++calls;
        v1::ListenRequest request;
        while (stream->Read(&request)) {
            if (!request.has_add_target())
                continue;
            const auto id = request.add_target().target_id();
            v1::ListenResponse added;
            added.mutable_target_change()->set_target_change_type(v1::TargetChange::ADD);
            added.mutable_target_change()->add_target_ids(id);
            v1::ListenResponse current;
            current.mutable_target_change()->set_target_change_type(v1::TargetChange::CURRENT);
            current.mutable_target_change()->add_target_ids(id);
            current.mutable_target_change()->set_resume_token("resume");
            v1::ListenResponse consistent;
            consistent.mutable_target_change()->set_target_change_type(v1::TargetChange::NO_CHANGE);
            consistent.mutable_target_change()->mutable_read_time()->set_seconds(1);
            stream->Write(added);
            stream->Write(current);
            stream->Write(consistent);
        }
        return grpc::Status::OK;
    }

    std::atomic<int> calls{0};
};

// A TCP relay in front of the server whose connections can be frozen: it stops passing
// their bytes, both ways, and keeps them open, as a network that went away does.
// Connections made after the freeze are passed on.
class Relay {
public:
    explicit Relay(int targetPort) : _targetPort(targetPort)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0)
            throw std::runtime_error("relay: no listening socket");
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        if (::pipe(_wake) != 0)
            throw std::runtime_error("relay: no pipe");
        _thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        _stopping = true;
        poke();
        _thread.join();
        for (const Pair& pair : _pairs) {
            ::close(pair.a);
            ::close(pair.b);
        }
        ::close(_listener);
        ::close(_wake[0]);
        ::close(_wake[1]);
    }

    int port() const { return _port; }
    void freeze()
    {
        _freezing = true;
        poke();
    }

private:
    struct Pair {
        int a;
        int b;
        bool frozen = false;
    };

    static sockaddr_in loopback(int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    void poke() { (void)!::write(_wake[1], "x", 1); }

    void run()
    {
        while (!_stopping) {
            if (_freezing.exchange(false))
                for (Pair& pair : _pairs)
                    pair.frozen = true;
            std::vector<pollfd> watched = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            std::vector<std::size_t> owners;
            for (std::size_t i = 0; i < _pairs.size(); ++i)
                if (!_pairs[i].frozen) {
                    watched.push_back({_pairs[i].a, POLLIN, 0});
                    watched.push_back({_pairs[i].b, POLLIN, 0});
                    owners.push_back(i);
                    owners.push_back(i);
                }
            if (::poll(watched.data(), watched.size(), 1000) <= 0)
                continue;
            if (watched[1].revents) {
                char drained[16];
                (void)!::read(_wake[0], drained, sizeof drained);
            }
            if (watched[0].revents & POLLIN) {
                const int client = ::accept(_listener, nullptr, nullptr);
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in target = loopback(_targetPort);
                if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                    _pairs.push_back({client, server});
                } else {
                    ::close(client);
                    ::close(server);
                }
                continue; // the pair list changed: the indexes below no longer hold
            }
            for (std::size_t k = 2; k < watched.size(); ++k) {
                if (!watched[k].revents)
                    continue;
                const Pair& pair = _pairs[owners[k - 2]];
                const int from = watched[k].fd;
                const int to = from == pair.a ? pair.b : pair.a;
                char buffer[16384];
                const ssize_t got = ::read(from, buffer, sizeof buffer);
                if (got <= 0) {
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                for (ssize_t sent = 0; sent < got;) {
                    // A peer that went away is no signal that ends the test.
                    const ssize_t wrote = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                    if (wrote <= 0)
                        break;
                    sent += wrote;
                }
            }
        }
    }

    int _targetPort;
    int _listener = -1;
    int _port = 0;
    int _wake[2] = {-1, -1};
    std::vector<Pair> _pairs; // the relay's thread alone
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _freezing{false};
    std::thread _thread;
};

// The server, permitting a ping every `permitted` without data (and GOAWAY at the third
// ping that comes sooner, gRPC's default), and a client of it through a relay.
struct KeepAliveFixture {
    KeepAliveFixture(std::chrono::milliseconds permitted, std::chrono::milliseconds keepAliveTime,
                     std::chrono::milliseconds keepAliveTimeout)
    {
        grpc::ServerBuilder builder;
        int serverPort = 0;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &serverPort);
        builder.RegisterService(&service);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                                   static_cast<int>(permitted.count()));
        server = builder.BuildAndStart();
        relay = std::make_unique<Relay>(serverPort);

        FirestoreSettings settings;
        settings.projectId = "demo-velmora";
        settings.emulatorHost = "127.0.0.1:" + std::to_string(relay->port());
        settings.initialBackoff = 50ms;
        settings.keepAliveTime = keepAliveTime;
        settings.keepAliveTimeout = keepAliveTimeout;
        client = std::make_shared<FirestoreClient>(settings);
        listener.listen(client->watchDocument(DocumentReference::fromPath("globalConfig/appSettings")));
    }
    ~KeepAliveFixture()
    {
        testing::runTask(listener.cancel());
        client.reset();
        server->Shutdown(std::chrono::system_clock::now() + 1s);
    }

    ListenService service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<Relay> relay;
    std::shared_ptr<FirestoreClient> client;
    StreamRecorder<DocumentSnapshot> listener;
};

// (The client sends no two pings less than a second apart, whatever its settings: the
// intervals here are seconds.)
TEST(FirestoreKeepAlive, PingsNoMoreOftenThanTheServerPermitsOnAQuietListener)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds permitted;
        std::chrono::milliseconds keepAliveTime;
        bool turnedAway;
    };
    const std::vector<Case> cases = {
        {"pings a little less often than permitted", 1000ms, 1200ms, false},
        {"pings more often than permitted", 3000ms, 1000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAliveFixture t(c.permitted, c.keepAliveTime, 2s);
        ASSERT_TRUE(t.listener.waitForValues(1));
        EXPECT_FALSE(t.listener.values().front().exists());
        // Five pings at least, without a byte of data either way: a server that took them
        // for too many would have sent its GOAWAY after the third.
        const auto reopened = [&] { return t.service.calls.load() > 1; };
        EXPECT_EQ(waitUntil(reopened, 5 * c.keepAliveTime + 1s), c.turnedAway);
        if (!c.turnedAway) {
            EXPECT_EQ(t.client->listenStatistics().streamsOpened, 1u);
        }
        EXPECT_TRUE(t.listener.errors().empty());
    }
}

TEST(FirestoreKeepAlive, FindsAConnectionThatDiedUnderAQuietListener)
{
    constexpr auto keepAliveTime = 1000ms;
    constexpr auto keepAliveTimeout = 500ms;
    KeepAliveFixture t(500ms, keepAliveTime, keepAliveTimeout);
    ASSERT_TRUE(t.listener.waitForValues(1));
    // Quiet for more pings than gRPC sends without data unless told otherwise.
    waitUntil([] { return false; }, 4 * keepAliveTime);
    ASSERT_EQ(t.service.calls.load(), 1);

    t.relay->freeze();
    // Noticed at the next ping's time-out; the listen stream opens on a new connection.
    EXPECT_TRUE(waitUntil([&] { return t.service.calls.load() == 2; }, 5 * (keepAliveTime + keepAliveTimeout)));
    EXPECT_EQ(t.client->listenStatistics().streamsOpened, 2u);
    EXPECT_TRUE(t.listener.errors().empty());
}

} // namespace
} // namespace velmora
