#include "app/main.h"

#include "app/router/router.h"
#include "app/services/firebase_audio_source.h"
#include "app/view/theme.h"
#include "app/vm/maintenance_vm.h"
#include "app/vm/venue_vm.h"
#include "platform/platform_context.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QLockFile>
#include <QVBoxLayout>

#include <stdexcept>

namespace velmora {
namespace {

// Step 1: the interface layer must exist before any plug-in is called.
void readyInterface()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw std::logic_error("the application's interface needs a QApplication");
    // US English is the only locale: the toolkit's own texts are English, the
    // application's texts are its fixed Turkish ones, and no translation is loaded.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Step 0: one run per configuration folder. Two runs on one folder would be one device
// (one device id, one stored branch) playing twice, each accepting the other's claim as
// its own. A lock left by a run that was killed names a process that no longer exists,
// and QLockFile takes it over. None when the preferences keep no file.
std::unique_ptr<QLockFile> lockConfigurationFolder()
{
    const auto context = PlatformContext::hasCurrent() ? PlatformContext::currentShared() : nullptr;
    const QString folder = context && context->preferences ? context->preferences->folder() : QString();
    if (folder.isEmpty())
        return nullptr;
    QDir().mkpath(folder);
    auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QStringLiteral("velmora_client.lock")));
    // Never stale by age: only a lock whose process is gone is taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError)
        throw std::runtime_error("another velmora_client runs on the configuration folder "
                                 + QDir::toNativeSeparators(folder).toStdString());
    throw std::runtime_error("the configuration folder " + QDir::toNativeSeparators(folder).toStdString()
                             + " cannot be locked");
}

} // namespace

QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot)
{
    co_await main(std::move(initializeBackend), std::move(presentRoot),
                  [] { return std::make_unique<FirebaseAudioSource>(); });
}

QCoro::Task<void> main(BackendInitialization initializeBackend, RootPresenter presentRoot, GatewayFactory makeGateway)
{
    readyInterface();
    auto instanceLock = lockConfigurationFolder();
    co_await initializeBackend();
    auto audioSource = makeGateway();
    auto venueVm = std::make_unique<VenueVm>(*audioSource);
    co_await venueVm->loadPersisted();
    auto maintenanceVm = std::make_unique<MaintenanceVm>();
    auto root = std::make_unique<VelmoraClientApp>(std::move(audioSource), std::move(venueVm),
                                                   std::move(maintenanceVm));
    root->holdInstanceLock(std::move(instanceLock));
    root->build();
    presentRoot(std::move(root));
}

VelmoraClientApp::VelmoraClientApp(std::unique_ptr<AudioSource> audioSource, std::unique_ptr<VenueVm> venueVm,
                                   std::unique_ptr<MaintenanceVm> maintenanceVm, QWidget* parent)
    : ProviderScope(parent)
    , _audioSource(std::move(audioSource))
    , _venueVm(std::move(venueVm))
    , _maintenanceVm(std::move(maintenanceVm))
{
    setObjectName(QStringLiteral("velmora_root"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    offer<VenueVm>(*_venueVm);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

VelmoraClientApp::~VelmoraClientApp()
{
    // The screens go before the objects they look up.
    _router.reset();
}

void VelmoraClientApp::holdInstanceLock(std::unique_ptr<QLockFile> lock)
{
    _instanceLock = std::move(lock);
}

QString VelmoraClientApp::title() const
{
    return QString::fromUtf8(kTitle);
}

void VelmoraClientApp::build()
{
    applyTheme(*this);
    if (!_router) {
        _router = createRouter(*_venueVm, *_audioSource, *_maintenanceVm);
        layout()->addWidget(&_router->navigator());
        _router->start();
    }
}

} // namespace velmora
