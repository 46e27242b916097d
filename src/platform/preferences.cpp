/*
 * Backs Preferences with a QSettings INI file. Reads give nothing for absent keys. Each write or
 * removal is flushed with sync(), and its result is QSettings' status afterwards.
 */
#include "platform/preferences.h"

#include <QFileInfo>
#include <QSettings>

namespace velmora {
namespace {

QString keyOf(std::string_view key)
{
    // The key is taken as UTF-8 with an explicit length, so the string_view need not be
    // null-terminated.
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

} // namespace

SettingsPreferences::SettingsPreferences()
    : _settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("velmora"),
                                            QStringLiteral("velmora_client")))
{
}

SettingsPreferences::SettingsPreferences(const QString& filePath)
    : _settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

SettingsPreferences::~SettingsPreferences() = default;

std::optional<std::string> SettingsPreferences::getString(std::string_view key) const
{
    const QVariant value = _settings->value(keyOf(key));
    if (!value.isValid())
        return std::nullopt;
    return value.toString().toStdString();
}

QCoro::Task<bool> SettingsPreferences::setString(std::string key, std::string value)
{
    _settings->setValue(keyOf(key), QString::fromStdString(value));
    // sync() writes the file now, so the status checked next reflects this write.
    _settings->sync();
    co_return _settings->status() == QSettings::NoError;
}

QCoro::Task<bool> SettingsPreferences::remove(std::string key)
{
    _settings->remove(keyOf(key));
    _settings->sync();
    co_return _settings->status() == QSettings::NoError;
}

QString SettingsPreferences::filePath() const
{
    return _settings->fileName();
}

QString SettingsPreferences::folder() const
{
    // The file's folder, made absolute whatever form the constructor's path took.
    return QFileInfo(_settings->fileName()).absolutePath();
}

} // namespace velmora
