#pragma once
// Named mutexes and events shared between programs (the stand-ins for named kernel mutexes and
// events). Each lives in a small shared-memory object of its own name, mode 0660 like the maps.
// The mutex is robust: when its holder dies, the next waiter takes it over and repairs it, so a
// killed writer never blocks the others.
#include <cstdint>
#include <string>

#include "platform/ipc/shared_memory.h"

namespace platform::ipc {

enum class WaitResult { Acquired, Recovered, TimedOut, Failed };

class NamedMutex {
 public:
  // The creator makes the object anew (not owned); the others open it.
  bool Create(const std::wstring& name, unsigned mode = 0660);
  bool Open(const std::wstring& name);
  void Close() { m_map.Close(); }
  bool IsOpen() const { return m_map.IsOpen(); }
  // Acquired, or Recovered when the previous holder died holding it (the mutex is then held and
  // consistent again); TimedOut or Failed otherwise (not held).
  WaitResult Lock(uint32_t timeoutMs);
  void Unlock();

 private:
  SharedMemory m_map;
};

// An auto-reset event (one waiter is released per Set) or a manual-reset one. Set and Reset never
// wait; Wait ends at its time whatever the shared object holds.
class NamedEvent {
 public:
  bool Create(const std::wstring& name, bool manualReset = false, unsigned mode = 0660);
  bool Open(const std::wstring& name);
  void Close() { m_map.Close(); }
  bool IsOpen() const { return m_map.IsOpen(); }
  bool Set();
  bool Reset();
  // True when the event was signalled within the time (an auto-reset event is reset then).
  bool Wait(uint32_t timeoutMs);
  // How often Wait found the object damaged (written over by someone) and put it right since the
  // last call; the count starts again at 0.
  uint32_t TakeRepairs();

 private:
  SharedMemory m_map;
  bool m_manualReset = false;
  uint32_t m_repaired = 0;
};

}  // namespace platform::ipc
