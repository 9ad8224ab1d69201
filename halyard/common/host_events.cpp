/*
 * Builds the one shared event set on first use, thread-safely.
 */
#include "halyard/common/host_events.h"

namespace halyard {

CHostEvents& HostEvents() {
  static CHostEvents events;
  return events;
}

}  // namespace halyard
