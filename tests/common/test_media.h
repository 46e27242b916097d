#pragma once

// Short audio clips synthesised with sox for the tests.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace velmora::testing {

// Writes a stereo 44.1 kHz sine clip of `seconds` into `dir` (format from the name's
// extension) and returns its absolute path.
inline QString synthesiseClip(const QString& dir, const QString& name, double seconds, int frequency = 440)
{
    const QString path = QDir(dir).absoluteFilePath(name);
    QProcess sox;
    sox.start("sox", {"-n", "-r", "44100", "-c", "2", path, "synth", QString::number(seconds, 'f', 3), "sine",
                      QString::number(frequency)});
    if (!sox.waitForFinished(30000) || sox.exitStatus() != QProcess::NormalExit || sox.exitCode() != 0)
        throw std::runtime_error("sox could not make " + path.toStdString() + ": " + sox.readAllStandardError().toStdString());
    return path;
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

} // namespace velmora::testing
