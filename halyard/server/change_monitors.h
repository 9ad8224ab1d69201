#pragma once
// What the server's change monitors share: the thread that handles one kind of change.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halyard {

// Runs the handling of one kind of change on a thread of its own, one handling at a time: a
// change that arrives while the previous one is still being handled is dropped, since that
// handling reads the changed state after its pause anyway.
class CChangeThread {
 public:
  CChangeThread() = default;
  ~CChangeThread() { Join(); }
  CChangeThread(const CChangeThread&) = delete;
  CChangeThread& operator=(const CChangeThread&) = delete;

  // False (and nothing started) while a handling runs.
  bool Start(std::function<void()> body);
  // Waits for a handling that runs.
  void Join();

 private:
  std::mutex m_lock;
  std::atomic<bool> m_running{false};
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
