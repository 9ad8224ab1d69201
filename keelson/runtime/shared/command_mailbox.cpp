#include "keelson/runtime/shared/command_mailbox.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/ipc/named_sync.h"
#include "platform/text/encoding.h"
#include "platform/threading/tick.h"

namespace keelson::mailbox {

namespace ipc = platform::ipc;

namespace {

template <typename T>
T Get(const uint8_t* at) {
  T v{};
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <typename T>
void Put(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

uint8_t* Slot(uint8_t* block, size_t index) { return block + kSlotOffsets[index]; }
const uint8_t* Slot(const uint8_t* block, size_t index) { return block + kSlotOffsets[index]; }

void WriteRequestId(uint8_t* block) {
  std::random_device random;
  uint8_t id[kRequestIdSize];
  for (size_t i = 0; i < sizeof id; i += 4) Put<uint32_t>(id + i, random());
  id[7] = static_cast<uint8_t>((id[7] & 0x0F) | 0x40);  // a version-4 GUID
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  std::memcpy(block + kRequestIdOffset, id, sizeof id);
}

void WriteArgument(uint8_t* slot, const Argument& a) {
  if (a.tag == kEmpty) return;
  Put<uint16_t>(slot, a.tag);
  if (a.tag == kFlag) Put<int16_t>(slot + kValueOffset, static_cast<int16_t>(a.value));
  else Put<int32_t>(slot + kValueOffset, a.value);
  // A number or a flag carries no text. A text fills the area, which is zeroed first: one of 512
  // bytes or more ends without a terminator.
  if (!a.hasText) return;
  std::memset(slot + kTextOffset, 0, kTextSize);
  std::memcpy(slot + kTextOffset, a.text.data(), std::min(a.text.size(), kTextSize));
}

}  // namespace

Argument Argument::Text(const std::wstring& t, uint16_t tag) {
  // The length counts UTF-16 code units, as the text's length travels.
  int32_t units = 0;
  for (wchar_t c : t) units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
  return {tag, units, platform::text::ToWindows1252(t), true};
}

uint32_t WriteRequest(uint8_t* block, int32_t code, const Argument& first, const Argument& second) {
  for (size_t i = 0; i < 4; ++i) Put<uint16_t>(Slot(block, i), kEmpty);
  WriteRequestId(block);
  Put<int32_t>(block + kCodeOffset, code);
  WriteArgument(Slot(block, 0), first);
  WriteArgument(Slot(block, 1), second);
  uint32_t sequence = RequestSequence(block) + 1;
  if (sequence == 0) sequence = 1;
  Put<uint32_t>(block + kAnsweredSequenceOffset, 0);
  Put<uint32_t>(block + kRequestSequenceOffset, sequence);
  return sequence;
}

int32_t ReadCode(const uint8_t* block) { return Get<int32_t>(block + kCodeOffset); }

Argument ReadArgument(const uint8_t* block, int index) {
  const uint8_t* slot = Slot(block, static_cast<size_t>(index));
  Argument a;
  a.tag = Get<uint16_t>(slot);
  a.value = a.tag == kFlag ? Get<int16_t>(slot + kValueOffset) : Get<int32_t>(slot + kValueOffset);
  if (a.tag == kText || a.tag == kInteger) {
    // As many bytes as the length says, never past the text area.
    const size_t length = a.value < 0 ? 0 : std::min(static_cast<size_t>(a.value), kTextSize);
    a.text.assign(reinterpret_cast<const char*>(slot + kTextOffset), length);
    a.hasText = true;
  }
  return a;
}

uint32_t RequestSequence(const uint8_t* block) { return Get<uint32_t>(block + kRequestSequenceOffset); }
uint32_t AnsweredSequence(const uint8_t* block) { return Get<uint32_t>(block + kAnsweredSequenceOffset); }

void ClearReply(uint8_t* block) {
  Put<uint32_t>(block + kAnsweredSequenceOffset, 0);
  std::memset(Slot(block, kReplySlot), 0, kVariantSize);
}

void SetReply(uint8_t* block, bool result) {
  uint8_t* reply = Slot(block, kReplySlot);
  std::memset(reply, 0, kVariantSize);
  Put<uint16_t>(reply, kFlag);
  Put<int16_t>(reply + kValueOffset, result ? -1 : 0);
}

void MarkAnswered(uint8_t* block, uint32_t sequence) { Put<uint32_t>(block + kAnsweredSequenceOffset, sequence); }

Reply ReadReply(const uint8_t* block) {
  const uint8_t* reply = Slot(block, kReplySlot);
  return {Get<uint16_t>(reply), Get<int16_t>(reply + kValueOffset)};
}

bool CMailboxWriter::Map() {
  if (m_view.IsOpen() && m_view.IsCurrent()) return true;
  m_view.Close();
  return m_view.Open(kMapName, kBlockSize);
}

CMailboxWriter::Outcome CMailboxWriter::Send(int32_t code, const Argument& first, const Argument& second) {
  Outcome out;
  if (!Map()) return out;
  ipc::NamedMutex mutex;
  if (!mutex.Open(kMutexName)) return out;
  switch (mutex.Lock(m_waitMs)) {
    case ipc::WaitResult::Acquired: break;
    case ipc::WaitResult::Recovered:
      // The holder died while it wrote: the mutex is free again, but this request is not sent.
      mutex.Unlock();
      out.status = Status::MutexRecovered;
      return out;
    case ipc::WaitResult::TimedOut:
    case ipc::WaitResult::Failed: out.status = Status::MutexNotAcquired; return out;
  }
  uint8_t* block = m_view.Data();
  const uint32_t mine = WriteRequest(block, code, first, second);
  mutex.Unlock();

  ipc::NamedEvent request, reply;
  if (!request.Open(kRequestEventName) || !reply.Open(kReplyEventName)) return out;
  out.status = Status::NoReply;
  // A reply set before this request is nobody's answer to it.
  reply.Reset();
  request.Set();
  const uint64_t deadline = platform::threading::TickCount64() + m_waitMs;
  for (;;) {
    const uint64_t now = platform::threading::TickCount64();
    if (now >= deadline || !reply.Wait(static_cast<uint32_t>(deadline - now))) return out;
    const uint64_t left = deadline - std::min(deadline, platform::threading::TickCount64());
    const ipc::WaitResult locked = mutex.Lock(static_cast<uint32_t>(left));
    if (locked != ipc::WaitResult::Acquired && locked != ipc::WaitResult::Recovered) return out;
    const uint32_t answered = AnsweredSequence(block);
    const uint32_t current = RequestSequence(block);
    if (answered == mine) {
      out.status = Status::Replied;
      out.reply = ReadReply(block);
      mutex.Unlock();
      return out;
    }
    mutex.Unlock();
    if (current != mine) {
      // Another writer's request took the block's place before the service read this one: this
      // one is never answered. An answer that stands is that writer's: the wake goes on to it.
      if (answered != 0 && answered == current) reply.Set();
      return out;
    }
    // A wake that is not this request's answer (a reply left over, or set by someone else).
  }
}

}  // namespace keelson::mailbox
