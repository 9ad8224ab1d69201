#include "bowsprit/objects/mailbox_writer.h"

#include <cstdlib>
#include <string>

namespace bowsprit {

namespace com = platform::com;
namespace mailbox = keelson::mailbox;

namespace {

constexpr uint32_t kDefaultWaitMs = mailbox::kWaitMs;

using Slot = CMailboxWriter::Slot;

struct Command {
  com::DISPID dispid;
  int32_t code;
  Slot::Kind first;
  uint16_t firstType;
  bool flagSecond;  // a ban flag in slot 1
};

const Command kCommands[] = {
    {51, mailbox::kOpenSite, Slot::None, 0, false},                    // OpenSite
    {50, mailbox::kCloseSite, Slot::Text, com::VT_I4, false},          // CloseSite (the reason under VT_I4)
    {54, mailbox::kRefreshAccounts, Slot::None, 0, false},             // ClearUserDBCache
    {52, mailbox::kTakeOffline, Slot::None, 0, false},                 // CloseServer
    {53, mailbox::kBringOnline, Slot::None, 0, false},                 // OpenServer
    {55, mailbox::kKickConnection, Slot::Number, com::VT_I4, true},    // KickID
    {56, mailbox::kKickAddress, Slot::Text, com::VT_BSTR, true},       // KickIP
    {57, mailbox::kKickAccount, Slot::Text, com::VT_BSTR, true},       // KickUser
    {62, mailbox::kReloadServerSettings, Slot::None, 0, false},        // ReloadServerSettings
    {68, mailbox::kRemoveServerBan, Slot::Text, com::VT_BSTR, false},  // RemoveIPBan
};

const Command* Find(com::DISPID dispid) {
  for (const Command& c : kCommands)
    if (c.dispid == dispid) return &c;
  return nullptr;
}

mailbox::Argument ArgumentOf(const Slot& s) {
  switch (s.kind) {
    case Slot::None: break;
    case Slot::Number: return {s.type, s.value, {}, false};
    case Slot::Flag: return mailbox::Argument::Flag(static_cast<int16_t>(s.value));
    case Slot::Text: return mailbox::Argument::Text(s.text, s.type);
  }
  return {};
}

}  // namespace

uint32_t MailboxWaitMs() {
  static const uint32_t waitMs = [] {
    const char* text = std::getenv("ORVIK_MAILBOX_WAIT_MS");
    if (text == nullptr || *text == '\0') return kDefaultWaitMs;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    // Only a shorter wait is taken.
    if (*end != '\0' || ms == 0 || ms > kDefaultWaitMs) return kDefaultWaitMs;
    return static_cast<uint32_t>(ms);
  }();
  return waitMs;
}

bool CMailboxWriter::MapCommandMailbox() { return m_writer.Map(); }

bool CMailboxWriter::Serves(com::DISPID dispid) { return Find(dispid) != nullptr; }

com::HRESULT CMailboxWriter::Call(com::DISPID dispid, const com::VariantArray& args,
                                  std::optional<com::Variant>& result) {
  const Command* c = Find(dispid);
  if (c == nullptr) return com::DISP_E_MEMBERNOTFOUND;
  Slot first, second;
  first.kind = c->first;
  first.type = c->firstType;
  if (c->first == Slot::Number) first.value = args.at(0).ToInt32();
  if (c->first == Slot::Text) first.text = args.at(0).ToString();
  if (c->flagSecond) {
    // The ban flag goes as it was passed.
    second.kind = Slot::Flag;
    second.value = static_cast<int16_t>(args.at(1).RawInt());
  }
  result = com::Variant::RawBool(SendCommand(c->code, first, second));
  return com::S_OK;
}

com::VARIANT_BOOL CMailboxWriter::SendCommand(int32_t code, const Slot& first, const Slot& second) {
  // Every failure answers false: no mailbox, no mutex in time, a mutex whose holder died (the
  // command is not sent then), no reply to this very request in time, or a reply that is no flag.
  const auto sent = m_writer.Send(code, ArgumentOf(first), ArgumentOf(second));
  if (sent.status != mailbox::CMailboxWriter::Status::Replied || sent.reply.tag != com::VT_BOOL)
    return com::VARIANT_FALSE;
  return sent.reply.value;
}

}  // namespace bowsprit
