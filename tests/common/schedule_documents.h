#pragma once

// Small builders of schedule documents for test fixtures.

#include "support/json.h"

#include <cstdint>
#include <string>

namespace velmora::testing {

// A playlist entry holding one item.
inline Json item(const std::string& id, const std::string& duration = "1:00", const std::string& type = "song")
{
    return Json{{"item", {{"id", id}, {"title", "T " + id}, {"duration", duration}, {"type", type}}}};
}

// A plan's scheduled playlist from `startMinute` after midnight, lasting `minutes`.
inline Json scheduled(const std::string& playlistId, int startMinute, int minutes = 60)
{
    return Json{{"playlist", {{"playlistId", playlistId}, {"playlistName", playlistId}}},
                {"startTimeMs", std::int64_t(startMinute) * 60'000},
                {"durationMs", std::int64_t(minutes) * 60'000}};
}

} // namespace velmora::testing
