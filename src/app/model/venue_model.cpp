/*
 * Builds a Venue from a JSON map and writes it back. Every field goes through a json helper that
 * has a default, so a map with none of the keys still gives a venue with empty texts and the flag
 * false.
 */
#include "app/model/venue_model.h"

namespace velmora {

Venue::Venue(std::string code, std::string userId, std::string branchId, std::string branchName, std::string planId,
             std::string planName, bool canChangePlaylistSongs)
    : _code(std::move(code))
    , _userId(std::move(userId))
    , _branchId(std::move(branchId))
    , _branchName(std::move(branchName))
    , _planId(std::move(planId))
    , _planName(std::move(planName))
    , _canChangePlaylistSongs(canChangePlaylistSongs)
{
}

Venue Venue::fromJson(const Json& map)
{
    json::expectMap(map, "venue");
    // C++ leaves the order of argument evaluation unspecified, so when several keys have the wrong
    // type, which one is reported first is not fixed.
    return Venue(json::readText(map, "code"), json::readText(map, "userId"), json::readText(map, "branchId"),
                 json::readText(map, "branchName"), json::readText(map, "planId"), json::readText(map, "planName"),
                 json::readBool(map, "canChangePlaylistSongs", false));
}

Json Venue::toJson() const
{
    Json map = Json::object();
    map["code"] = _code;
    map["userId"] = _userId;
    map["branchId"] = _branchId;
    map["branchName"] = _branchName;
    map["planId"] = _planId;
    map["planName"] = _planName;
    map["canChangePlaylistSongs"] = _canChangePlaylistSongs;
    return map;
}

} // namespace velmora
