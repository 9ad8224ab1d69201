/*
 * Both functions scan the limit list through the same filter, Applies, one to give the ceiling in
 * bytes and the other to test a byte count.
 */
#include "halyard/accounts/transfer_limits.h"

#include <limits>

namespace halyard {

namespace {

bool Applies(const CTransferLimit& l, int32_t direction) {
  return l.TYPE == 1 && l.UNITS == 1 && l.DIRECTION == direction;
}

}  // namespace

int64_t VolumeLimitBytes(const CTransferLimitList& limits, int32_t direction) {
  int64_t smallest = -1;
  for (const CTransferLimit& l : limits) {
    if (!Applies(l, direction)) continue;
    // LIMIT whole kilobytes and up to 1023 bytes more stay at LIMIT; a negative ceiling admits
    // nothing.
    int64_t bytes;
    if (l.LIMIT < 0) bytes = 0;
    else if (l.LIMIT > std::numeric_limits<int64_t>::max() / 1024 - 1) bytes = std::numeric_limits<int64_t>::max();
    else bytes = l.LIMIT * 1024 + 1023;
    // Computed ceilings are 0 or more, so a negative value here means no entry has matched yet.
    if (smallest < 0 || bytes < smallest) smallest = bytes;
  }
  return smallest;
}

bool IsVolumeLimitExceeded(const CTransferLimitList& limits, int32_t direction, int64_t fileBytes,
                           CTransferLimit* exceeded) {
  const int64_t kb = fileBytes / 1024;
  for (const CTransferLimit& l : limits) {
    // List order decides, not size: with ceilings 10 and 4, 5 KB reports the 4 but 11 KB reports
    // the 10.
    if (!Applies(l, direction) || kb <= l.LIMIT) continue;
    if (exceeded) *exceeded = l;
    return true;
  }
  return false;
}

}  // namespace halyard
