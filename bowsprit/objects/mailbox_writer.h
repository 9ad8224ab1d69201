#pragma once
// The server object's commands to the FTP service through its command mailbox (the mailbox's
// layout and writer: keelson/runtime/shared). The service creates the block, the mutex and the
// events; this side only opens them.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/runtime/shared/command_mailbox.h"
#include "platform/com/type_table.h"

namespace bowsprit {

// How long an exchange waits for the mutex and for the reply: 60000 ms, or less when the
// environment variable ORVIK_MAILBOX_WAIT_MS asks for less (tests), read once.
uint32_t MailboxWaitMs();

class CMailboxWriter {
 public:
  explicit CMailboxWriter(uint32_t waitMs) : m_writer(waitMs) {}

  // One argument slot of a request: nothing, a number, a flag, or a text under a slot type.
  struct Slot {
    enum Kind { None, Number, Flag, Text } kind = None;
    uint16_t type = 0;
    int32_t value = 0;
    std::wstring text;
  };

  // Opens the block unless the view is open and still the one its name names (a service that
  // restarted made a new block). True when open.
  bool MapCommandMailbox();

  // True for the DISPIDs of the members that send a command.
  static bool Serves(platform::com::DISPID dispid);
  // Sends the member's command with its arguments; S_OK with the service's answer, VARIANT_FALSE
  // when there was none.
  platform::com::HRESULT Call(platform::com::DISPID dispid, const platform::com::VariantArray& args,
                              std::optional<platform::com::Variant>& result);

  // One exchange: the service's answer when it came in time, else VARIANT_FALSE.
  platform::com::VARIANT_BOOL SendCommand(int32_t code, const Slot& first, const Slot& second);

 private:
  keelson::mailbox::CMailboxWriter m_writer;
};

}  // namespace bowsprit
