#pragma once
// A scope in which the calling thread may wait for a long time on something outside the process
// or on another thread (a script's answer, a database round trip, a name lookup). A thread that
// belongs to a fixed set serving many clients (an I/O thread of the reactor) registers hooks
// for its own thread, so that the set can bring in a stand-in while the thread waits. On other
// threads the region does nothing. Regions nest; only the outermost one calls the hooks.
namespace platform::threading {

class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;
};

// What a thread's outermost region calls on entry and on exit.
struct BlockingHooks {
  void (*enter)(void* context) = nullptr;
  void (*leave)(void* context) = nullptr;
  void* context = nullptr;
};

// Sets the calling thread's hooks (null: none); the caller keeps them alive while they are set.
void SetThreadBlockingHooks(const BlockingHooks* hooks);
// True while the calling thread is inside a region.
bool InBlockingRegion();

}  // namespace platform::threading
