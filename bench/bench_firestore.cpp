// Write-to-snapshot latency of our Firestore client beside the official Node client
// (@google-cloud/firestore), on one emulator in one run: a document listener and a
// listener on 30 ids. This program does all the writing and timing for both: each round
// sends a REST PATCH and stops the clock when the listener reports the written value
// (ours directly, the Node client through a line on its standard output). Prints medians,
// 90th percentiles and the ratio ours / theirs (goal: at most 1.2). The emulator is the
// local stack's, with rules open to all. Never fails a test run; needs Java and Node.
//
// Both clients always present the same credential, in two passes: the emulator's owner
// (what the Node client sends by default on an emulator; no rules are evaluated) and a
// signed-in user (the rules are evaluated for every change, as for a device). The
// emulator's rules work on a 30-id query costs it about 10 ms a change, so two clients
// on different credentials compare the emulator, not the clients.

#include "common/run_task.h"
#include "plugins/firestore/firestore_client.h"
#include "stack/local_stack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <vector>

using namespace velmora;
using velmora::stack::LocalStack;

namespace {

constexpr int rounds = 40;
constexpr int warmup = 5;

struct Summary {
    double median = 0;
    double p90 = 0;
};

Summary summarise(std::vector<double> ms)
{
    if (ms.empty())
        return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

class Writer {
public:
    explicit Writer(quint16 port)
        : _port(port)
    {
    }
    // Sends the PATCH and returns at once (the reply is read later).
    void patch(const std::string& path, std::int64_t n)
    {
        QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/v1/projects/demo-velmora/databases/(default)/documents/%2")
                                         .arg(_port)
                                         .arg(QString::fromStdString(path))));
        request.setRawHeader("Authorization", "Bearer owner");
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const Json body = {{"fields", {{"n", {{"integerValue", std::to_string(n)}}}, {"who", {{"stringValue", "ours"}}}}}};
        auto* reply = _network.sendCustomRequest(request, "PATCH", QByteArray::fromStdString(body.dump()));
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

private:
    quint16 _port;
    QNetworkAccessManager _network;
};

// Writes a fresh `n` into the document `docFor(i)`, round after round, and times each
// until `seen(n)` holds.
std::vector<double> measure(Writer& writer, const std::function<std::string(int)>& docFor,
                            const std::function<bool(std::int64_t)>& seen)
{
    // Every write of the run carries a value never written before.
    static std::int64_t next = 1000000;
    std::vector<double> times;
    for (int i = 1; i <= rounds + warmup; ++i) {
        const std::int64_t n = ++next;
        QElapsedTimer clock;
        clock.start();
        writer.patch(docFor(i), n);
        if (!testing::waitUntil([&] { return seen(n); }))
            throw std::runtime_error("no snapshot of a write");
        if (i > warmup)
            times.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    return times;
}

// An unsigned ID token as the emulator accepts it.
std::string unsignedIdToken(const std::string& uid)
{
    const auto encode = [](const Json& part) {
        return QByteArray::fromStdString(part.dump())
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    return encode({{"alg", "none"}, {"typ", "JWT"}}) + "." +
           encode({{"sub", uid},
                   {"user_id", uid},
                   {"aud", LocalStack::projectId},
                   {"iss", std::string("https://securetoken.google.com/") + LocalStack::projectId},
                   {"iat", 1700000000},
                   {"exp", 4100000000},
                   {"auth_time", 1700000000},
                   {"firebase", {{"sign_in_provider", "anonymous"}}}}) +
           ".";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString source = qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR));

    LocalStack stack;
    stack.start();
    stack.setFirestoreRules(LocalStack::openFirestoreRules);
    const std::string host = stack.endpoints().firestore.toStdString();
    Writer writer(static_cast<quint16>(stack.endpoints().firestore.section(':', -1).toUInt()));

    std::vector<std::string> ids;
    Json documents = Json::array();
    for (int k = 0; k < 30; ++k) {
        ids.push_back("q" + std::to_string(k));
        for (const char* collection : {"benchq_ours/", "benchq_node/"})
            documents.push_back({{"path", collection + ids.back()}, {"data", {{"n", 0}}}});
    }
    for (const char* path : {"bench_ours/doc", "bench_node/doc"})
        documents.push_back({{"path", path}, {"data", {{"n", 0}}}});
    stack.seed(Json{{"documents", documents}});

    struct Samples {
        std::vector<double> document, query;
        void add(const Samples& more)
        {
            document.insert(document.end(), more.document.begin(), more.document.end());
            query.insert(query.end(), more.query.begin(), more.query.end());
        }
    };
    const auto docSeen = [](const DocumentSnapshot& s, std::int64_t n) { return s.exists() && s.data()["n"] == n; };
    const auto querySeen = [](const QuerySnapshot& s, std::int64_t n) {
        return std::any_of(s.documents.begin(), s.documents.end(),
                           [n](const DocumentSnapshot& d) { return d.data()["n"] == n; });
    };
    // `token`: the credential both clients present ("owner" or an ID token).
    const auto runOurs = [&](const std::string& token) {
        FirestoreSettings settings;
        settings.projectId = LocalStack::projectId;
        settings.emulatorHost = host;
        FirestoreClient client(settings, [token]() -> QCoro::Task<std::optional<std::string>> { co_return token; });
        Samples samples;
        std::optional<DocumentSnapshot> document;
        std::optional<QuerySnapshot> query;
        auto a = client.doc("bench_ours/doc").snapshots().listen([&](DocumentSnapshot s) { document = std::move(s); });
        auto b = client.collection("benchq_ours").whereIdIn(ids).listen([&](QuerySnapshot s) { query = std::move(s); });
        testing::waitUntil([&] { return document && query; });
        samples.document = measure(writer, [](int) { return std::string("bench_ours/doc"); },
                                   [&](std::int64_t n) { return docSeen(*document, n); });
        samples.query = measure(writer, [](int i) { return "benchq_ours/q" + std::to_string(i % 30); },
                                [&](std::int64_t n) { return querySeen(*query, n); });
        testing::runTask(a.cancel());
        testing::runTask(b.cancel());
        return samples;
    };
    bool nodeFailed = false;
    const auto runNode = [&](const std::string& token) {
        Samples samples;
        QProcess node;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("FIRESTORE_EMULATOR_HOST", QString::fromStdString(host));
        env.insert("VELMORA_NODE_MODULES", source + "/tools/node/node_modules");
        env.insert("VELMORA_FIRESTORE_TOKEN", QString::fromStdString(token));
        // Keep Google's auth library from looking for a cloud metadata server: loopback only.
        env.insert("METADATA_SERVER_DETECTION", "none");
        env.insert("GCE_METADATA_HOST", "127.0.0.1:9");
        env.insert("GCE_METADATA_IP", "127.0.0.1:9");
        node.setProcessEnvironment(env);
        node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        std::int64_t docN = -2, queryN = -2;
        QObject::connect(&node, &QProcess::readyReadStandardOutput, &node, [&] {
            while (node.canReadLine()) {
                const auto line = node.readLine().trimmed().split(' ');
                if (line.size() == 2 && line[0] == "doc")
                    docN = line[1].toLongLong();
                else if (line.size() == 2 && line[0] == "query")
                    queryN = line[1].toLongLong();
            }
        });
        node.start("node", {source + "/bench/firestore_latency.cjs"});
        if (!testing::waitUntil([&] { return docN > -2 && queryN > -2; }, std::chrono::seconds(30))) {
            nodeFailed = true;
            node.kill();
            node.waitForFinished();
            return samples;
        }
        samples.document = measure(writer, [](int) { return std::string("bench_node/doc"); },
                                   [&](std::int64_t n) { return docN == n; });
        samples.query = measure(writer, [](int i) { return "benchq_node/q" + std::to_string(i % 30); },
                                [&](std::int64_t n) { return queryN >= n; });
        node.closeWriteChannel();
        if (!node.waitForFinished(10000))
            node.kill();
        return samples;
    };

    const auto row = [](const char* name, Summary ours, Summary theirs) {
        std::printf("%-30s %9.2f %9.2f %9.2f %9.2f %8.2f%s\n", name, ours.median, ours.p90, theirs.median, theirs.p90,
                    theirs.median > 0 ? ours.median / theirs.median : 0.0,
                    theirs.median > 0 && ours.median > 1.2 * theirs.median ? "  (above the 1.2 goal)" : "");
    };
    std::printf("Firestore write-to-snapshot latency, emulator, 2 x %d rounds each (ms)\n", rounds);
    const std::pair<const char*, std::string> credentials[] = {
        {"as the owner (no rules)", "owner"},
        {"as a signed-in user (rules)", unsignedIdToken("bench-user")},
    };
    for (const auto& [label, token] : credentials) {
        // The emulator (a JVM) speeds up as it warms: ours, theirs, theirs, ours, so that
        // neither side gets the warmer half.
        Samples ours, theirs;
        ours.add(runOurs(token));
        theirs.add(runNode(token));
        theirs.add(runNode(token));
        ours.add(runOurs(token));
        const auto oursDocument = summarise(ours.document), oursQuery = summarise(ours.query);
        const auto theirsDocument = summarise(theirs.document), theirsQuery = summarise(theirs.query);

        std::printf("%-30s %9s %9s %9s %9s %8s\n", label, "ours p50", "ours p90", "node p50", "node p90", "ratio");
        row("  document", oursDocument, theirsDocument);
        row("  30-id query", oursQuery, theirsQuery);
    }
    if (nodeFailed)
        std::cerr << "the Node client's run failed (./dev deps installs @google-cloud/firestore)\n";
    return 0;
}
