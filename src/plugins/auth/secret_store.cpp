/*
 * Provides two SecretStore implementations: a map held in memory and, when built with QtKeychain,
 * one that sends each read, write and remove to the OS secret store as a keychain job. The
 * keychain store keeps a MemorySecretStore beside it. After a job fails with any error other than
 * a missing entry, it sends every later call to that memory store for the rest of the object's
 * life. The factory functions choose between the two, and a build without QtKeychain always gets
 * the memory store.
 */
#include "plugins/auth/secret_store.h"
#include "support/logging.h"

#include "support/deferred.h"

#include <QDebug>
#include <QtGlobal>

#include <map>

#if VELMORA_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace velmora::auth {
namespace {

// Values last only as long as the object; writing an existing key replaces its value.
class MemorySecretStore final : public SecretStore {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        const auto it = _values.find(key);
        // A missing key yields nullopt rather than an empty string, so callers can tell no entry
        // from an empty secret.
        co_return it == _values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    QCoro::Task<void> write(std::string key, std::string value) override
    {
        _values[key] = std::move(value);
        co_return;
    }
    QCoro::Task<void> remove(std::string key) override
    {
        _values.erase(key);
        co_return;
    }
    bool isPersistent() const override { return false; }

private:
    std::map<std::string, std::string> _values;
};

#if VELMORA_HAVE_KEYCHAIN

// Carries a finished job's outcome out of its signal handler; text is filled only for read jobs.
struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Runs `job` (which this takes over) and waits for it.
QCoro::Task<JobResult> runJob(QKeychain::Job* job)
{
    // Auto-delete is off so the job outlives its finished signal long enough to have its results
    // copied; it is freed with deleteLater after the await instead.
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // never a clear-text file
    Deferred<JobResult> done;
    // The job is the connection's context, so the connection goes with the job; the Deferred is
    // captured by value so the handler can resolve it.
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) {
        JobResult result{finished->error(), finished->errorString(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            result.text = read->textData();
        done.resolve(result);
    });
    job->start();
    JobResult result = co_await done;
    job->deleteLater();
    co_return result;
}

class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::string service) : _service(QString::fromStdString(std::move(service))) {}

    QCoro::Task<std::optional<std::string>> read(std::string key) override
    {
        if (!_available)
            co_return co_await _memory.read(key);
        auto* job = new QKeychain::ReadPasswordJob(_service);
        job->setKey(QString::fromStdString(key));
        const JobResult result = co_await runJob(job);
        if (result.error == QKeychain::NoError)
            co_return result.text.toStdString();
        // EntryNotFound only means the key was never written; any other error switches the store
        // to memory, and the value is then looked up there, where writes made after an earlier
        // failure would be.
        if (result.error != QKeychain::EntryNotFound)
            unavailable(result);
        co_return co_await _memory.read(key);
    }

    QCoro::Task<void> write(std::string key, std::string value) override
    {
        if (_available) {
            auto* job = new QKeychain::WritePasswordJob(_service);
            job->setKey(QString::fromStdString(key));
            job->setTextData(QString::fromStdString(value));
            const JobResult result = co_await runJob(job);
            if (result.error == QKeychain::NoError)
                co_return;
            unavailable(result);
        }
        // Reached when the keychain was already unavailable or this write just failed, so the
        // value is still kept for the rest of the run.
        co_await _memory.write(std::move(key), std::move(value));
    }

    QCoro::Task<void> remove(std::string key) override
    {
        // Memory is cleared first, so a value stored there after a keychain failure is gone
        // whichever branch follows.
        co_await _memory.remove(key);
        if (!_available)
            co_return;
        auto* job = new QKeychain::DeletePasswordJob(_service);
        job->setKey(QString::fromStdString(key));
        const JobResult result = co_await runJob(job);
        if (result.error != QKeychain::NoError && result.error != QKeychain::EntryNotFound)
            unavailable(result);
    }

    // Starts true and turns false at the first failing job, so the answer can change after any
    // call.
    bool isPersistent() const override { return _available; }

private:
    // _available is never set back to true, and every caller checks it before starting a job.
    void unavailable(const JobResult& result)
    {
        // Said once a run, for whoever looks after the machine.
        qCInfo(lcAuth,
               "this computer has no secret store for the sign-in (a Secret Service such as GNOME Keyring "
               "or KWallet in the user's desktop session): it is kept in memory only, so every start of "
               "the player signs in again [%s]",
               qPrintable(result.errorString));
        _available = false;
    }

    QString _service;
    bool _available = true;
    MemorySecretStore _memory;
};

#endif

} // namespace

std::shared_ptr<SecretStore> makeMemorySecretStore()
{
    return std::make_shared<MemorySecretStore>();
}

// Without QtKeychain the service name is ignored and each call logs and returns a fresh memory
// store.
std::shared_ptr<SecretStore> makeKeychainSecretStore(std::string service)
{
#if VELMORA_HAVE_KEYCHAIN
    return std::make_shared<KeychainSecretStore>(std::move(service));
#else
    Q_UNUSED(service);
    qCInfo(lcAuth, "built without a secret store (QtKeychain): the sign-in is kept in memory only, so every "
                   "start of the player signs in again");
    return makeMemorySecretStore();
#endif
}

} // namespace velmora::auth
