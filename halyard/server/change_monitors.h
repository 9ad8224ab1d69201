#pragma once
// What the server's change monitors share: the thread that handles one kind of change.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halyard {

// Runs the handling of one kind of change on a thread of its own, one handling at a time. A
// change that arrives while a handling runs is not handled beside it. One that comes before the
// handling says it has settled (its pause over, it reads the state now) is covered by it; for any
// that came after, however many, the handling runs once more when it ends.
class CChangeThread {
 public:
  CChangeThread() = default;
  ~CChangeThread() { Join(); }
  CChangeThread(const CChangeThread&) = delete;
  CChangeThread& operator=(const CChangeThread&) = delete;

  // False while a handling runs: the change is then handled again after it, by its body.
  bool Start(std::function<void()> body);
  // Waits for a handling that runs, and for the ones it owes.
  void Join();
  // Called by the handling when it begins to read the state: changes before now are covered.
  void Settled();

 private:
  std::mutex m_lock;
  // Under m_lock: a handling runs; a change came while it ran.
  bool m_running = false;
  bool m_again = false;
  std::thread m_thread;
};

// The last-write time of config.xml as the monitor last saw it.
struct CConfigFileStamp {
  bool exists = false;
  uint64_t lastWriteTime = 0;  // FILETIME units
  static CConfigFileStamp Of(const std::wstring& path);
  bool operator==(const CConfigFileStamp&) const = default;
};

}  // namespace halyard
