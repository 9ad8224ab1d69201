/*
 * Runs each registration on its own thread, which waits for the cancel event or the caller's event
 * in turn. That thread shares ownership of the state, so a detached thread can still read the
 * cancellation.
 */
#include "platform/threading/registered_wait.h"
#include "platform/threading/fault_report.h"

namespace platform::threading {

bool RegisteredWait::Register(Event& event, Callback cb, uint32_t timeoutMs, bool oneShot) {
  if (m_thread.joinable()) return false;
  m_state = std::make_shared<State>();
  std::shared_ptr<State> state = m_state;
  m_thread = std::thread([state, &event, cb = std::move(cb), timeoutMs, oneShot] {
    for (;;) {
      // Cancel comes first because WaitAny prefers the lowest index: with both set, the caller's
      // event is not consumed.
      int which = Event::WaitAny({&state->cancel, &event}, timeoutMs);
      if (which == 0 || state->cancelled.load()) return;
      try {
        cb(which == kWaitTimeout);
      } catch (...) {
        // Callbacks report their own faults; nothing leaves the wait thread.
        ReportCurrentFault(L"RegisteredWait::Run", L"1F6C2A80");
      }
      if (oneShot) return;
    }
  });
  return true;
}

void RegisteredWait::Unregister(bool waitForCallback) {
  if (!m_thread.joinable()) return;
  m_state->cancelled = true;
  m_state->cancel.Set();
  if (waitForCallback && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
  else m_thread.detach();
}

}  // namespace platform::threading
