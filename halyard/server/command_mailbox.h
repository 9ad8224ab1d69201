#pragma once
// The command mailbox: outside programs (the automation server, administrators' tools) hand the
// running service one request at a time through a shared request block, guarded by a named
// mutex, with a request event to announce it and a reply event to answer it. The service serves
// the block on one thread of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/ipc/named_sync.h"
#include "platform/ipc/shared_memory.h"

namespace halyard {

class CFTPServer;

namespace mailbox {

inline constexpr const wchar_t* kMapName = L"60A4005A-A8DD-4e83-98B6-0DC77E64AC09";
inline constexpr const wchar_t* kMutexName = L"99339FCD-D67F-4eb4-9CEF-E863DCA3C934";
inline constexpr const wchar_t* kRequestEventName = L"CEF2A2D1-4FFA-44bc-BAA8-0D9AF9B1B644";
inline constexpr const wchar_t* kReplyEventName = L"52F54881-EBB2-4138-AF3C-40296690D135";

inline constexpr size_t kBlockSize = 13392;
inline constexpr size_t kCodeOffset = 0x0010;
inline constexpr size_t kArgumentOffsets[3] = {0x0014, 0x0224, 0x0434};  // each followed by its text
inline constexpr size_t kReplyOffset = 0x0644;
inline constexpr size_t kTextSize = 512;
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
  kRemoveServerBan = 10,
};

// One argument as it crosses: the tag, the value (the text length for a text) and the text.
struct Argument {
  uint16_t tag = kEmpty;
  int32_t value = 0;
  std::string text;
  static Argument Integer(int32_t v) { return {kInteger, v, {}}; }
  static Argument Flag(bool v) { return {kFlag, v ? -1 : 0, {}}; }
  static Argument Text(const std::string& t, uint16_t tag = kText) { return {tag, static_cast<int32_t>(t.size()), t}; }
};

// Writes one request into a block (a fresh request id, the code, the arguments).
void WriteBlock(uint8_t* block, int32_t code, const Argument& first, const Argument& second);
// The reply: emptied before a request is served, then set to a flag.
void ClearReply(uint8_t* block);
void SetReply(uint8_t* block, bool result);
// Reads argument `index` (0 to 2) of a block; its text is at most 512 bytes.
Argument ReadArgument(const uint8_t* block, int index);

enum class SendResult { Replied, NoMailbox, MutexNotAcquired, NoReply };
// The writer's side of one request. `reply` is the reply's tag and `value` its flag value.
SendResult SendRequest(int32_t code, const Argument& first, const Argument& second, uint32_t waitMs, uint16_t& replyTag,
                       int16_t& replyValue);

}  // namespace mailbox

class CCommandMailbox {
 public:
  ~CCommandMailbox() { Stop(); }
  // Creates the four named objects (the view, events and mutex only once the map exists).
  bool Create();
  // Starts and stops the handler thread; Stop also closes the objects.
  void Start(CFTPServer& server);
  void Stop();
  bool IsMapped() const { return m_Map.IsOpen(); }

  // Serves the request in the block: the reply is set when the request is one of the table's.
  static void Serve(CFTPServer& server, uint8_t* block);

 private:
  void Run(CFTPServer& server);

  platform::ipc::SharedMemory m_Map;
  platform::ipc::NamedMutex m_Mutex;
  platform::ipc::NamedEvent m_RequestEvent;
  platform::ipc::NamedEvent m_ReplyEvent;
  std::atomic<bool> m_bExit{false};
  std::thread m_Thread;
};

}  // namespace halyard
