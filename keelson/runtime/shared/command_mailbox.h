#pragma once
// The command mailbox between the FTP service and the programs that command it (the automation
// server, the orvik-mailbox tool): one request block in shared memory, a mutex that guards it, a
// request event that announces a request and a reply event that announces its answer. The
// service creates the four objects and serves them on one thread; a writer only opens them.
//
// The block (little-endian; 13392 bytes):
//   0x0000  16  request id, a fresh GUID per request (the service does not read it)
//   0x0010   4  request code
//   0x0014 528  argument 1: a 16-byte VARIANT (tag at +0, value at +8), then a 512-byte text
//   0x0224 528  argument 2
//   0x0434 528  argument 3 (no request uses it)
//   0x0644  16  the reply, a VARIANT; the 512 bytes after it are reserved
//   0x0854   4  request sequence: the writer's number of this request (never 0)
//   0x0858   4  answered sequence: the request the reply belongs to, written by the service
//                with the reply; 0 while the request is unanswered
// The two sequence words live in what is otherwise reserved space, so a writer that does not
// know them still reaches the service (with 0, which the service serves as it comes). A writer
// takes a reply only when its answered sequence is the writer's own: a reply event left over by
// a writer that died waiting, or set by anyone else, is never read as another request's answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc/shared_memory.h"

namespace keelson::mailbox {

inline constexpr const wchar_t* kMapName = L"60A4005A-A8DD-4e83-98B6-0DC77E64AC09";
inline constexpr const wchar_t* kMutexName = L"99339FCD-D67F-4eb4-9CEF-E863DCA3C934";
inline constexpr const wchar_t* kRequestEventName = L"CEF2A2D1-4FFA-44bc-BAA8-0D9AF9B1B644";
inline constexpr const wchar_t* kReplyEventName = L"52F54881-EBB2-4138-AF3C-40296690D135";

inline constexpr size_t kBlockSize = 13392;
inline constexpr size_t kRequestIdOffset = 0x0000;
inline constexpr size_t kRequestIdSize = 16;
inline constexpr size_t kCodeOffset = 0x0010;
// Arguments 1 to 3, then the reply: each a VARIANT followed by its text area.
inline constexpr size_t kSlotOffsets[4] = {0x0014, 0x0224, 0x0434, 0x0644};
inline constexpr size_t kReplySlot = 3;
inline constexpr size_t kVariantSize = 16;
inline constexpr size_t kValueOffset = 8;  // within a slot
inline constexpr size_t kTextOffset = 16;  // within a slot
inline constexpr size_t kTextSize = 512;
inline constexpr size_t kRequestSequenceOffset = 0x0854;
inline constexpr size_t kAnsweredSequenceOffset = 0x0858;

// How long each side waits for the mutex and a writer for its reply.
inline constexpr uint32_t kWaitMs = 60000;

inline constexpr uint16_t kEmpty = 0, kInteger = 3, kText = 8, kFlag = 11;

enum : int32_t {
  kOpenSite = 1,
  kCloseSite = 2,
  kRefreshAccounts = 3,
  kTakeOffline = 4,
  kBringOnline = 5,
  kKickConnection = 6,
  kKickAddress = 7,
  kKickAccount = 8,
  // Sent by the automation server's ReloadServerSettings; the service does not serve it, so its
  // reply stays empty and the writer reads it as false.
  kReloadServerSettings = 9,
  kRemoveServerBan = 10,
};

// One argument as it crosses: the tag, the value (a text's length in UTF-16 code units) and the
// text in Windows-1252.
struct Argument {
  uint16_t tag = kEmpty;
  int32_t value = 0;
  std::string text;
  bool hasText = false;  // a text (under its tag) rather than a number or a flag
  static Argument Integer(int32_t v) { return {kInteger, v, {}, false}; }
  static Argument Flag(int16_t v) { return {kFlag, v, {}, false}; }
  static Argument Flag(bool v) { return Flag(static_cast<int16_t>(v ? -1 : 0)); }
  // A text under its tag (a close-site reason goes under kInteger).
  static Argument Text(const std::wstring& t, uint16_t tag = kText);
};

struct Reply {
  uint16_t tag = kEmpty;
  int16_t value = 0;
};

// The block as each side fills and reads it.
// Writes a request: all four slot tags emptied, a fresh request id, the code, arguments 1 and 2
// (an argument without a text leaves its text area as it was), the next request sequence and an
// unanswered mark. Returns the request's sequence.
uint32_t WriteRequest(uint8_t* block, int32_t code, const Argument& first, const Argument& second);
int32_t ReadCode(const uint8_t* block);
// Argument `index` (0 to 2); a text is read for as many bytes as its length says, at most 512.
Argument ReadArgument(const uint8_t* block, int index);
uint32_t RequestSequence(const uint8_t* block);
uint32_t AnsweredSequence(const uint8_t* block);
// The service's side: the reply emptied before a request is served, a flag when it is answered,
// and the mark of the request the reply belongs to, written last.
void ClearReply(uint8_t* block);
void SetReply(uint8_t* block, bool result);
void MarkAnswered(uint8_t* block, uint32_t sequence);
Reply ReadReply(const uint8_t* block);

// The writer's side.
class CMailboxWriter {
 public:
  enum class Status {
    Replied,           // the service answered this request (its reply may be empty)
    NoMailbox,         // the block, the mutex or an event does not exist
    MutexNotAcquired,  // nothing written: the mutex was not had in time
    MutexRecovered,    // nothing written: the mutex's last holder died holding it (it is free now)
    NoReply,           // written, but no reply to it came in time
  };
  struct Outcome {
    Status status = Status::NoMailbox;
    Reply reply;
  };

  explicit CMailboxWriter(uint32_t waitMs = kWaitMs) : m_waitMs(waitMs) {}

  // Opens the block unless the view is open and still the one its name names (a service that
  // restarted made a new block). True when open.
  bool Map();
  // One exchange: at most the wait for the mutex and the wait for the reply.
  Outcome Send(int32_t code, const Argument& first, const Argument& second);

 private:
  uint32_t m_waitMs;
  platform::ipc::SharedMemory m_view;
};

}  // namespace keelson::mailbox
