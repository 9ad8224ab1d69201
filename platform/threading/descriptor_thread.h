#pragma once
// A thread of its own that waits for one descriptor to become ready and calls back each time,
// until it is stopped: the reading loop of the kernel notifications (address changes, folder
// changes) that stand in for the system's change notifications.
#include <functional>
#include <thread>

namespace platform::threading {

class DescriptorThread {
 public:
  // The poll events of the descriptor (POLLIN, POLLERR, ...); false ends the thread.
  using Callback = std::function<bool(short revents)>;

  DescriptorThread() = default;
  ~DescriptorThread() { Stop(); }
  DescriptorThread(const DescriptorThread&) = delete;
  DescriptorThread& operator=(const DescriptorThread&) = delete;

  // Takes the descriptor over (closed at Stop) and starts the thread; false, the descriptor not
  // taken, when a thread runs already or no wake-up descriptor can be made.
  bool Start(int fd, Callback callback);
  // Ends the thread, waiting for a callback that is running (not when called from it), and
  // closes the descriptor.
  void Stop();
  bool IsRunning() const { return m_thread.joinable(); }
  int Descriptor() const { return m_fd; }

 private:
  void Run();
  int m_fd = -1;
  int m_wake = -1;
  Callback m_callback;
  std::thread m_thread;
};

}  // namespace platform::threading
