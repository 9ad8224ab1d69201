// Handlers of commands that this build does not carry yet: each answers as a command that the
// server has switched off, and fails, so the session state does not move.
#include "halyard/ftp/ftp_protocol.h"

namespace halyard {}  // namespace halyard
