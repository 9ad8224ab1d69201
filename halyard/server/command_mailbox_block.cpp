// The request block and the writer's side of the command mailbox: what the service and every
// outside writer share (the writer tool builds this file alone, without the server).
#include "halyard/server/command_mailbox.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace halyard {
namespace mailbox {
namespace {

// True in a COM variant is a 16-bit -1, all bits set, not 1.
constexpr int16_t kTrue = -1;

// The block is raw bytes, so tags are copied with memcpy and no alignment is assumed.
void PutTag(uint8_t* variant, uint16_t tag) { std::memcpy(variant, &tag, sizeof tag); }
uint16_t GetTag(const uint8_t* variant) {
  uint16_t tag = 0;
  std::memcpy(&tag, variant, sizeof tag);
  return tag;
}

void ClearVariant(uint8_t* variant) { std::memset(variant, 0, 16); }

// The variant and its text area are zeroed first, so nothing of a longer earlier text remains.
// Text beyond kTextSize is cut, and text that fills the area has no terminating zero. The length
// is not taken from the text: ReadArgument goes by a.value, so "abc" sent as kText with value 3
// reads back whole, with value 2 as "ab".
void PutArgument(uint8_t* block, int index, const Argument& a) {
  uint8_t* variant = block + kArgumentOffsets[index];
  uint8_t* text = variant + 16;
  ClearVariant(variant);
  std::memset(text, 0, kTextSize);
  PutTag(variant, a.tag);
  if (a.tag == kFlag) {
    const int16_t flag = static_cast<int16_t>(a.value);
    std::memcpy(variant + 8, &flag, sizeof flag);
  } else {
    std::memcpy(variant + 8, &a.value, sizeof a.value);
  }
  std::memcpy(text, a.text.data(), std::min(a.text.size(), kTextSize));
}

}  // namespace

void ClearReply(uint8_t* block) { ClearVariant(block + kReplyOffset); }

// False still sets the tag, which tells it from the all-zero reply that ClearReply leaves.
void SetReply(uint8_t* block, bool result) {
  uint8_t* reply = block + kReplyOffset;
  ClearVariant(reply);
  PutTag(reply, kFlag);
  const int16_t value = result ? kTrue : 0;
  std::memcpy(reply + 8, &value, sizeof value);
}

// The caller holds the block's mutex. Clearing the reply keeps an earlier answer from being taken
// for this request's.
void WriteBlock(uint8_t* block, int32_t code, const Argument& first, const Argument& second) {
  for (size_t offset : kArgumentOffsets) ClearVariant(block + offset);
  ClearVariant(block + kReplyOffset);
  std::random_device random;
  for (int i = 0; i < 16; i += 4) {
    const uint32_t word = random();
    std::memcpy(block + i, &word, sizeof word);
  }
  std::memcpy(block + kCodeOffset, &code, sizeof code);
  PutArgument(block, 0, first);
  PutArgument(block, 1, second);
}

Argument ReadArgument(const uint8_t* block, int index) {
  const uint8_t* variant = block + kArgumentOffsets[index];
  Argument a;
  a.tag = GetTag(variant);
  if (a.tag == kFlag) {
    int16_t flag = 0;
    std::memcpy(&flag, variant + 8, sizeof flag);
    a.value = flag;
  } else {
    std::memcpy(&a.value, variant + 8, sizeof a.value);
  }
  if (a.tag == kText || a.tag == kInteger) {
    // As many bytes as the length says, never past the text area.
    const size_t length = a.value < 0 ? 0 : std::min(static_cast<size_t>(a.value), kTextSize);
    const char* text = reinterpret_cast<const char*>(variant + 16);
    a.text.assign(text, length);
  }
  return a;
}

// waitMs bounds each of up to three waits (mutex, reply, mutex again), so 1000 can take about 3
// seconds in all. Replied means only that the reply event came; replyTag shows whether the service
// set an answer.
SendResult SendRequest(int32_t code, const Argument& first, const Argument& second, uint32_t waitMs, uint16_t& replyTag,
                       int16_t& replyValue) {
  replyTag = kEmpty;
  replyValue = 0;
  platform::ipc::SharedMemory map;
  platform::ipc::NamedMutex mutex;
  platform::ipc::NamedEvent request, reply;
  if (!map.Open(kMapName, kBlockSize) || !mutex.Open(kMutexName) || !request.Open(kRequestEventName) ||
      !reply.Open(kReplyEventName))
    return SendResult::NoMailbox;
  const platform::ipc::WaitResult locked = mutex.Lock(waitMs);
  // Recovered also means the mutex is held; WriteBlock then overwrites the request an earlier
  // holder left.
  if (locked != platform::ipc::WaitResult::Acquired && locked != platform::ipc::WaitResult::Recovered)
    return SendResult::MutexNotAcquired;
  WriteBlock(map.Data(), code, first, second);
  mutex.Unlock();
  // Signalled after Unlock, so the woken service does not find the mutex still held here.
  request.Set();
  if (!reply.Wait(waitMs)) return SendResult::NoReply;
  // The block is read under the mutex, as the service writes it.
  if (mutex.Lock(waitMs) == platform::ipc::WaitResult::TimedOut) return SendResult::NoReply;
  const uint8_t* r = map.Data() + kReplyOffset;
  replyTag = GetTag(r);
  std::memcpy(&replyValue, r + 8, sizeof replyValue);
  mutex.Unlock();
  return SendResult::Replied;
}

}  // namespace mailbox

}  // namespace halyard
