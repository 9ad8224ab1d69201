#pragma once
// Folders with a transfer speed of their own (SERVERFOLDERBANDWIDTH of one server identifier).
// The data channel asks, for the file it opens, whether a row applies: a row with
// APPLY_SUBFOLDERS applies to every path that begins with its FOLDER (a plain text prefix, letter
// case ignored), any other row only to the very path. The first applying row decides.
#include <cstdint>
#include <string>

#include "platform/db/db.h"

namespace halyard {

// Sets `speed` and answers true when a row with a positive speed for the direction applies;
// `speed` is left alone otherwise. A database failure is recorded under `site` and answers false.
bool QueryBandwidthFolder(platform::db::Connection& connection, const std::wstring& serverIdentifier,
                          const std::wstring& path, bool upload, int32_t& speed, const std::wstring& site);

}  // namespace halyard
