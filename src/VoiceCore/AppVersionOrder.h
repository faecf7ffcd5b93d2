#pragma once
// Whether a candidate application version is newer than the running one: dotted
// version components compared as numbers, then the build numbers.
//
//   AppVersionOrder::isNewer("1.10", "3", "1.9", "7");   // true
//
// Pure; may be called from any thread; never fails.

#include <cstdint>
#include <string_view>
#include <vector>

namespace VoiceCore::AppVersionOrder {

// One integer per non-empty piece between full stops: the piece's numeric
// characters read as an ASCII decimal, 0 when that is impossible.
std::vector<std::int64_t> components(std::string_view version);

bool isNewer(std::string_view version, std::string_view build, std::string_view currentVersion,
             std::string_view currentBuild);

}  // namespace VoiceCore::AppVersionOrder
