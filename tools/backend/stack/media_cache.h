#pragma once

// Audio files for the stack's media endpoint, generated once and kept in a cache folder
// under a name derived from the recipe, so a second run finds them ready.
//
// Recipes (JSON maps):
//   {"tone": 220, "seconds": 185}      a soft chord on the given root (Hz), synthesised by sox
//   {"speak": "…", "seconds": 8}       Turkish speech by espeak-ng, padded or cut to length
// Every file is Ogg Vorbis, 44.1 kHz stereo, exactly `seconds` long.

#include "support/json.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace velmora::stack {

class MediaCache {
public:
    explicit MediaCache(QString directory);

    const QString& directory() const { return directory_; }
    // Where the file of `recipe` lives (whether or not it exists yet). StackError for a
    // recipe that is not one of the forms above.
    QString pathFor(const Json& recipe) const;
    // Makes every recipe's file, generating the missing ones side by side; returns their
    // paths in order. StackError when a generator fails (its output in the message).
    // `progress`, when given, hears (files made, files to make) after each generated file,
    // on the calling thread.
    using Progress = std::function<void(std::size_t made, std::size_t toMake)>;
    std::vector<QString> ensure(const std::vector<Json>& recipes, const Progress& progress = {}) const;

private:
    QString directory_;
};

} // namespace velmora::stack
