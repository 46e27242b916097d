#pragma once

#include <QCoro/QCoroTask>

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace velmora {

// The application's key-value store of texts.
class Preferences {
public:
    virtual ~Preferences() = default;

    // The text stored under `key`, or none.
    virtual std::optional<std::string> getString(std::string_view key) const = 0;
    // Stores `value` under `key`; completes when it is stored, with whether the store
    // reports success.
    virtual QCoro::Task<bool> setString(std::string key, std::string value) = 0;
    // Removes `key`; completes when removed, with whether the store reports success.
    virtual QCoro::Task<bool> remove(std::string key) = 0;
    // The folder that holds the store's file; empty when the store keeps no file.
    virtual QString folder() const { return {}; }
};

// Preferences in an INI file: by default ~/.config/velmora/velmora_client.ini (the
// XDG config location of organisation "velmora", application "velmora_client").
class SettingsPreferences final : public Preferences {
public:
    SettingsPreferences();
    explicit SettingsPreferences(const QString& filePath);
    ~SettingsPreferences() override;

    std::optional<std::string> getString(std::string_view key) const override;
    QCoro::Task<bool> setString(std::string key, std::string value) override;
    QCoro::Task<bool> remove(std::string key) override;

    QString filePath() const;
    QString folder() const override;

private:
    std::unique_ptr<QSettings> _settings;
};

} // namespace velmora
