#pragma once

#include "support/json.h"

#include <string>

namespace velmora {

// The branch this device is registered to.
class Venue {
public:
    Venue(std::string code, std::string userId, std::string branchId, std::string branchName, std::string planId,
          std::string planName, bool canChangePlaylistSongs);

    // No key is required: texts default to "", the flag to false. A present value of the
    // wrong type (a flag given as 1 or "true") is a TypeError.
    static Venue fromJson(const Json& map);
    // Exactly {"code", "userId", "branchId", "branchName", "planId", "planName",
    // "canChangePlaylistSongs"}, in this order.
    Json toJson() const;

    // The branch code as typed, without surrounding white space.
    const std::string& code() const { return _code; }
    const std::string& userId() const { return _userId; }
    const std::string& branchId() const { return _branchId; }
    const std::string& branchName() const { return _branchName; }
    const std::string& planId() const { return _planId; }
    const std::string& planName() const { return _planName; }
    bool canChangePlaylistSongs() const { return _canChangePlaylistSongs; }

private:
    std::string _code;
    std::string _userId;
    std::string _branchId;
    std::string _branchName;
    std::string _planId;
    std::string _planName;
    bool _canChangePlaylistSongs;
};

} // namespace velmora
