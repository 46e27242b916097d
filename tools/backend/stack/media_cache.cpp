/*
 * Turns media recipes into cached Ogg files. pathFor checks a recipe and names its file by a hash
 * of the recipe's fields and the generator version; ensure makes the missing files by running
 * external tools. commandsFor maps a recipe to one sox command for a tone, or to espeak-ng
 * followed by sox for speech, and run executes them in order, stopping at the first that fails.
 * ensure runs at most one job per ideal thread at a time. Each job writes under a temporary name
 * and renames the file into place, and every failure is reported together once all jobs have
 * ended.
 */
#include "media_cache.h"

#include "stack_error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <future>
#include <string>

namespace velmora::stack {
namespace {

// Part of every cache key: bump it when the generators change their output.
constexpr const char* generatorVersion = "media-1";

struct Command {
    QString program;
    QStringList arguments;
};

// Accepts 1 to 3600 inclusive, so 0.5 or 4000 throw just as a missing or non-numeric value does.
// validate calls it for the check alone, and commandsFor uses the value it returns.
double requireSeconds(const Json& recipe)
{
    const auto it = recipe.find("seconds");
    if (it == recipe.end() || !it->is_number() || it->get<double>() < 1 || it->get<double>() > 3600)
        throw StackError("media recipe " + recipe.dump() + ": \"seconds\" must be a number from 1 to 3600");
    return it->get<double>();
}

// Fixed three decimals, so a root of 220 becomes "220.000" and its fifth, 220 * 1.5, becomes
// "330.000" on the sox command line.
QString number(double value)
{
    return QString::number(value, 'f', 3);
}

// The commands that write `target` for a recipe; `scratch` is a free temporary path.
std::vector<Command> commandsFor(const Json& recipe, const QString& target, const QString& scratch)
{
    const QString seconds = number(requireSeconds(recipe));
    // Anything without "tone" is taken as speech. commandsFor is reached only from ensure, after
    // pathFor has run validate on the same recipe.
    if (recipe.contains("tone")) {
        const double root = recipe["tone"].get<double>();
        // Root, fifth and octave on three channels, mixed to stereo with the root loudest,
        // a slow swell and a little room.
        return {{QStringLiteral("sox"),
                 {"-q", "-r", "44100", "-c", "3", "-n", "-c", "2", "-C", "3", target,
                  "synth", seconds, "sine", number(root), "sine", number(root * 1.5), "sine", number(root * 2),
                  "remix", "1v0.55,2v0.25,3v0.15", "1v0.55,2v0.2,3v0.2",
                  "tremolo", "0.25", "35", "reverb", "30", "fade", "q", "2", seconds, "3", "gain", "-n", "-3"}}};
    }
    const QString text = QString::fromStdString(recipe["speak"].get<std::string>());
    // The speech is padded with 0.5 s of silence in front and `seconds` of silence after, then cut
    // to `seconds`: for 8 s and 3 s of speech, 0.5 + 3 + 8 = 11.5 s is trimmed to exactly 8 s.
    return {{QStringLiteral("espeak-ng"), {"-v", "tr", "-s", "150", "-w", scratch, "--", text}},
            {QStringLiteral("sox"),
             {"-q", scratch, "-r", "44100", "-c", "2", "-C", "3", target, "pad", "0.5", "0", "pad", "0", seconds,
              "trim", "0", seconds, "gain", "-n", "-3"}}};
}

void validate(const Json& recipe)
{
    if (!recipe.is_object())
        throw StackError("media recipe must be a map: " + recipe.dump());
    const bool tone = recipe.contains("tone");
    const bool speak = recipe.contains("speak");
    // tone == speak holds both when both keys are given and when neither is.
    if (tone == speak)
        throw StackError("media recipe " + recipe.dump() + ": give exactly one of \"tone\" and \"speak\"");
    if (tone && (!recipe["tone"].is_number() || recipe["tone"].get<double>() < 20 ||
                 recipe["tone"].get<double>() > 5000))
        throw StackError("media recipe " + recipe.dump() + ": \"tone\" must be a frequency from 20 to 5000 Hz");
    if (speak && (!recipe["speak"].is_string() || recipe["speak"].get<std::string>().empty()))
        throw StackError("media recipe " + recipe.dump() + ": \"speak\" must be a non-empty text");
    requireSeconds(recipe);
}

// Runs the commands in order; returns an empty text on success, else what failed.
QString run(const std::vector<Command>& commands)
{
    for (const Command& command : commands) {
        QProcess process;
        // Merged channels let a failure message carry the tool's errors and its normal output
        // together. A null stdin keeps a tool from waiting on the terminal.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(command.program, command.arguments);
        // Gives a tool 10 s to start (a missing program fails here), then waits for it without any
        // limit.
        if (!process.waitForStarted(10000))
            return command.program + ": " + process.errorString();
        process.waitForFinished(-1);
        // The first command that fails ends the list, so sox never runs on a speech file that
        // espeak-ng did not finish.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return command.program + " " + command.arguments.join(' ') + " failed: " +
                   QString::fromLocal8Bit(process.readAll()).trimmed();
    }
    return {};
}

} // namespace

MediaCache::MediaCache(QString directory)
    : directory_(std::move(directory))
{
}

QString MediaCache::pathFor(const Json& recipe) const
{
    // Only these fields and the generator version form the key, so extra keys in a recipe do not
    // change its file name. A missing "tone" or "speak" enters the key as null.
    validate(recipe);
    Json key = {{"generator", generatorVersion}, {"tone", recipe.value("tone", Json())},
                {"speak", recipe.value("speak", Json())}, {"seconds", recipe["seconds"]}};
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(key.dump()), QCryptographicHash::Sha256).toHex();
    // The first 32 hex digits, 128 bits of the SHA-256, make the file name.
    return QDir(directory_).filePath(QString::fromLatin1(hash.left(32)) + QStringLiteral(".ogg"));
}

std::vector<QString> MediaCache::ensure(const std::vector<Json>& recipes, const Progress& progress) const
{
    std::vector<QString> paths;
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        paths.push_back(pathFor(recipes[i]));
        // A recipe repeated in the list maps to the same path and is queued only once: the search
        // covers every earlier path but not the one just added.
        if (!QFileInfo::exists(paths.back()) &&
            std::find(paths.begin(), paths.end() - 1, paths.back()) == paths.end() - 1)
            missing.push_back(i);
    }
    if (missing.empty())
        return paths;
    // The folder is created only when something has to be generated.
    if (!QDir().mkpath(directory_))
        throw StackError("cannot create the media cache " + directory_.toStdString());

    // Each file is written under a temporary name and renamed once complete, so a crash
    // never leaves a truncated file under its final name.
    const unsigned width = std::max(1u, static_cast<unsigned>(QThread::idealThreadCount()));
    QStringList failures;
    std::size_t made = 0;
    // Jobs run in batches of `width`, and each batch is awaited before the next one starts: with
    // 10 missing files and width 4 the batches are 4, 4 and 2.
    for (std::size_t start = 0; start < missing.size(); start += width) {
        std::vector<std::future<QString>> jobs;
        for (std::size_t k = start; k < std::min(missing.size(), start + width); ++k) {
            const std::size_t i = missing[k];
            const QString target = paths[i];
            const Json recipe = recipes[i];
            // target and recipe are copied into the job because it runs on another thread while
            // the loop goes on.
            jobs.push_back(std::async(std::launch::async, [target, recipe] {
                // The temporary name keeps the .ogg ending, from which sox takes the output
                // format.
                const QString partial = target + QStringLiteral(".part.ogg");
                const QString scratch = target + QStringLiteral(".speech.wav");
                QString failure = run(commandsFor(recipe, partial, scratch));
                QFile::remove(scratch);
                // QFile::rename refuses to replace an existing file. When another run has already
                // put the target in place, the rename fails but the job still counts as a success.
                if (failure.isEmpty() && !QFile::rename(partial, target) && !QFileInfo::exists(target))
                    failure = QStringLiteral("cannot rename ") + partial;
                // Removes what is left of a failed job. After a successful rename there is nothing
                // left to remove.
                QFile::remove(partial);
                return failure;
            }));
        }
        // Results are collected in submission order on the calling thread, which is why progress
        // calls happen there. `made` counts only the files that succeeded.
        for (auto& job : jobs) {
            const QString failure = job.get();
            if (!failure.isEmpty())
                failures << failure;
            else if (progress)
                progress(++made, missing.size());
        }
    }
    // A failure does not stop the other jobs; all messages are joined into one error after every
    // batch has finished.
    if (!failures.isEmpty())
        throw StackError("media generation failed: " + failures.join(QStringLiteral("; ")).toStdString());
    return paths;
}

} // namespace velmora::stack
