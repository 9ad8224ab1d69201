#pragma once
// The service's side of the command mailbox (its layout and its writer: keelson/runtime/shared):
// the service creates the block, its mutex and its two events and serves the block on one thread
// of its own. That thread never waits on a shared object longer than a short moment at a time,
// so the stop ends it at once whatever another process did to the objects.
#include <atomic>
#include <cstdint>
#include <thread>

#include "keelson/runtime/shared/command_mailbox.h"
#include "platform/ipc/named_sync.h"
#include "platform/ipc/shared_memory.h"

namespace halyard {

class CFTPServer;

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
  // Waits for the block's mutex up to the mailbox wait, in short steps that watch the stop.
  platform::ipc::WaitResult LockBlock();
  // A mutex that no longer works as one is made anew and the repair reported.
  void RecreateMutex();
  // While no request comes: a mutex that no longer locks is made anew.
  void CheckMutex();
  void ReportRepairs();

  platform::ipc::SharedMemory m_Map;
  platform::ipc::NamedMutex m_Mutex;
  platform::ipc::NamedEvent m_RequestEvent;
  platform::ipc::NamedEvent m_ReplyEvent;
  std::atomic<bool> m_bExit{false};
  std::thread m_Thread;
  uint32_t m_lastServed = 0;  // the sequence of the last request served
};

}  // namespace halyard
