#include "bowsprit/objects/mailbox_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "platform/ipc/named_sync.h"
#include "platform/text/encoding.h"

namespace bowsprit {

namespace com = platform::com;
namespace ipc = platform::ipc;

namespace {

constexpr const wchar_t* kMapName = L"60A4005A-A8DD-4e83-98B6-0DC77E64AC09";
constexpr const wchar_t* kMutexName = L"99339FCD-D67F-4eb4-9CEF-E863DCA3C934";
constexpr const wchar_t* kRequestEventName = L"CEF2A2D1-4FFA-44bc-BAA8-0D9AF9B1B644";
constexpr const wchar_t* kReplyEventName = L"52F54881-EBB2-4138-AF3C-40296690D135";

constexpr std::size_t kMapSize = 13392;
constexpr std::size_t kCodeOffset = 16;
constexpr std::size_t kSlotOffsets[4] = {20, 548, 1076, 1604};
constexpr std::size_t kValueOffset = 8;  // within a slot
constexpr std::size_t kTextOffset = 16;  // within a slot
constexpr std::size_t kTextSize = 512;
constexpr uint32_t kDefaultWaitMs = 60000;

using Slot = CMailboxWriter::Slot;

struct Command {
  com::DISPID dispid;
  int32_t code;
  Slot::Kind first;
  uint16_t firstType;
  bool flagSecond;  // a ban flag in slot 1
};

const Command kCommands[] = {
    {51, 1, Slot::None, 0, false},              // OpenSite
    {50, 2, Slot::Text, com::VT_I4, false},     // CloseSite (the reason under VT_I4)
    {54, 3, Slot::None, 0, false},              // ClearUserDBCache
    {52, 4, Slot::None, 0, false},              // CloseServer
    {53, 5, Slot::None, 0, false},              // OpenServer
    {55, 6, Slot::Number, com::VT_I4, true},    // KickID
    {56, 7, Slot::Text, com::VT_BSTR, true},    // KickIP
    {57, 8, Slot::Text, com::VT_BSTR, true},    // KickUser
    {62, 9, Slot::None, 0, false},              // ReloadServerSettings
    {68, 10, Slot::Text, com::VT_BSTR, false},  // RemoveIPBan
};

const Command* Find(com::DISPID dispid) {
  for (const Command& c : kCommands)
    if (c.dispid == dispid) return &c;
  return nullptr;
}

void PutType(uint8_t* slot, uint16_t type) { std::memcpy(slot, &type, sizeof type); }

// The length of a text in UTF-16 code units, as the text's slot value counts it.
int32_t Utf16Length(const std::wstring& text) {
  int32_t n = 0;
  for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return n;
}

void WriteSlot(uint8_t* slot, const Slot& s) {
  switch (s.kind) {
    case Slot::None: return;
    case Slot::Number: {
      PutType(slot, s.type);
      std::memcpy(slot + kValueOffset, &s.value, sizeof s.value);
      return;
    }
    case Slot::Flag: {
      PutType(slot, com::VT_BOOL);
      const int16_t flag = static_cast<int16_t>(s.value);
      std::memcpy(slot + kValueOffset, &flag, sizeof flag);
      return;
    }
    case Slot::Text: {
      PutType(slot, s.type);
      const int32_t length = Utf16Length(s.text);
      std::memcpy(slot + kValueOffset, &length, sizeof length);
      // A text of 512 bytes or more fills the area without a terminator.
      const std::string ansi = platform::text::ToWindows1252(s.text);
      std::memset(slot + kTextOffset, 0, kTextSize);
      std::memcpy(slot + kTextOffset, ansi.data(), std::min(ansi.size(), kTextSize));
      return;
    }
  }
}

void WriteRequestId(uint8_t* block) {
  std::random_device random;
  uint8_t id[16];
  for (std::size_t i = 0; i < sizeof id; i += 4) {
    const uint32_t word = random();
    std::memcpy(id + i, &word, sizeof word);
  }
  id[7] = static_cast<uint8_t>((id[7] & 0x0F) | 0x40);  // a version-4 GUID
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  std::memcpy(block, id, sizeof id);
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

bool CMailboxWriter::MapCommandMailbox() {
  if (m_view.IsOpen() && m_view.IsCurrent()) return true;
  m_view.Close();
  return m_view.Open(kMapName, kMapSize);
}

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
  if (!MapCommandMailbox()) return com::VARIANT_FALSE;
  ipc::NamedMutex mutex;
  if (!mutex.Open(kMutexName)) return com::VARIANT_FALSE;
  const ipc::WaitResult locked = mutex.Lock(m_waitMs);
  if (locked == ipc::WaitResult::Recovered) {
    // The holder died: the mutex is ours and repaired, but this command is not sent.
    mutex.Unlock();
    return com::VARIANT_FALSE;
  }
  if (locked != ipc::WaitResult::Acquired) return com::VARIANT_FALSE;

  uint8_t* block = m_view.Data();
  for (std::size_t offset : kSlotOffsets) PutType(block + offset, com::VT_EMPTY);
  WriteRequestId(block);
  std::memcpy(block + kCodeOffset, &code, sizeof code);
  WriteSlot(block + kSlotOffsets[0], first);
  WriteSlot(block + kSlotOffsets[1], second);
  mutex.Unlock();
  mutex.Close();

  ipc::NamedEvent request, reply;
  if (!request.Open(kRequestEventName) || !reply.Open(kReplyEventName)) return com::VARIANT_FALSE;
  // A reply that came after an earlier exchange gave up must not pass for this one's.
  reply.Reset();
  request.Set();
  if (!reply.Wait(m_waitMs)) return com::VARIANT_FALSE;
  uint16_t type = 0;
  std::memcpy(&type, block + kSlotOffsets[3], sizeof type);
  if (type != com::VT_BOOL) return com::VARIANT_FALSE;
  int16_t answer = 0;
  std::memcpy(&answer, block + kSlotOffsets[3] + kValueOffset, sizeof answer);
  return answer;
}

}  // namespace bowsprit
