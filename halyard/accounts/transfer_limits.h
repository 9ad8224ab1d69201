#pragma once
// The ceiling of one transfer (limit entries of TYPE 1, in kilobytes), as the data channel checks
// it while a transfer runs. Counted in file bytes: after inflation of a compressed upload, before
// deflation of a download.
#include <cstdint>

#include "halyard/accounts/ftp_user_data.h"

namespace halyard {

// The bytes a transfer in the direction (1 upload, 0 download) may move under the smallest
// matching entry of the list: LIMIT kilobytes and the bytes that do not make a further whole
// kilobyte. -1 when no entry applies.
int64_t VolumeLimitBytes(const CTransferLimitList& limits, int32_t direction);

// True when `fileBytes` moved in the direction is over a matching entry (its kilobytes, bytes
// divided by 1024 rounded down, above LIMIT); the first such entry is copied to `exceeded`.
bool IsVolumeLimitExceeded(const CTransferLimitList& limits, int32_t direction, int64_t fileBytes,
                           CTransferLimit* exceeded = nullptr);

}  // namespace halyard
