#pragma once
// The engine objects: every long-lived asynchronous object of the service program (control
// sessions, data connections, the login bookkeeping, the server, the engine registry) derives
// from CEngineBase. No engine object deletes itself: it asks once for its clean-up, which runs on
// the one-thread clean-up pool and ends by leaving the engine registry; the registry deletes it
// through Destroy once nothing is outstanding.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <forward_list>

namespace halyard {

class CSocketEngineSource;
class CTimerSource;

// A local date-time as an OLE automation date (days since 30 December 1899) with a status.
struct COleDateTimeValue {
  double date = 0;
  bool valid = false;
  static COleDateTimeValue Now();
};

class CSafeEngineBase {
 public:
  CSafeEngineBase();
  virtual ~CSafeEngineBase();
  CSafeEngineBase(const CSafeEngineBase&) = delete;
  CSafeEngineBase& operator=(const CSafeEngineBase&) = delete;

  // Deletes the object; called once by the registry's worker after the object left the registry.
  virtual void Destroy() = 0;
  // Asks a released object with outstanding counts to give up its outstanding work; called every
  // collection run while the counts stay above zero.
  virtual void AbortPendingOperations() = 0;
  // Posts the object to the clean-up pool, once in its life whoever asks.
  virtual void QueueForCleanup();
  // Releases the object's resources; ends with CServiceBaseManager::UnregisterObject.
  virtual void CleanUp() = 0;

  bool IsQueuedForCleanup() const { return m_queuedForCleanup.load(); }

 protected:
  int32_t m_abortRequestCount = 0;
  COleDateTimeValue m_abortStartTime;

 private:
  std::atomic<bool> m_queuedForCleanup{false};
};

class CEngineBase : public CSafeEngineBase {
 public:
  // Attaches or detaches the handler of one of the object's timer event ids; false for an id
  // that is not the object's.
  virtual bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook);
  // Attaches or detaches the object's socket handlers to the nine events of the source.
  virtual bool HookSocketEvents(CSocketEngineSource* source, bool hook);
  // One expiry of one of the object's timers; true when the id is the object's.
  virtual bool OnTimerEvent(int32_t timerEventId, int32_t userValue);
};

// An event source: per event one list of handler entries (receiver, member function). No event
// is raised through the lists; deliveries are direct calls made after the liveness test. The
// lists have no lock of their own: the registry edits them only under its lock.
class CEventSourceLists {
 public:
  // Adds the pair at the front (the same pair may be added twice); answers 0.
  template <class R, class M>
  int Add(int event, R* receiver, M member) {
    m_lists[event].push_front(Entry::Of(receiver, member));
    return 0;
  }
  // Removes the first entry of the pair; 0 when one was removed, 1 when none matched.
  template <class R, class M>
  int Remove(int event, R* receiver, M member) {
    const Entry e = Entry::Of(receiver, member);
    auto& list = m_lists[event];
    for (auto prev = list.before_begin(), it = list.begin(); it != list.end(); prev = it++)
      if (*it == e) {
        list.erase_after(prev);
        return 0;
      }
    return 1;
  }
  size_t Count(int event) const;

 protected:
  explicit CEventSourceLists(int events) : m_events(events) {}

 private:
  struct Entry {
    const void* receiver = nullptr;
    std::array<unsigned char, 2 * sizeof(void*)> member{};
    template <class R, class M>
    static Entry Of(R* r, M m) {
      static_assert(sizeof(M) <= 2 * sizeof(void*), "member function reference too large");
      Entry e;
      e.receiver = r;
      std::memcpy(e.member.data(), &m, sizeof m);
      return e;
    }
    bool operator==(const Entry& o) const { return receiver == o.receiver && member == o.member; }
  };
  int m_events;
  std::array<std::forward_list<Entry>, 9> m_lists;
};

class CSocketEngineSource : public CEventSourceLists {
 public:
  enum Event {
    AcceptEvent,
    ReadEvent,
    WriteEvent,
    WriteEvent2,
    ReadMultipleEvent,
    WriteMultipleEvent,
    ConnectEvent,
    DisconnectEvent,
    ListenEvent
  };
  CSocketEngineSource() : CEventSourceLists(9) {}

#define HALYARD_SOURCE_EVENT(Name) \
  template <class R, class M>      \
  int Hook##Name(R* r, M m) {      \
    return Add(Name, r, m);        \
  }                                \
  template <class R, class M>      \
  int Unhook##Name(R* r, M m) {    \
    return Remove(Name, r, m);     \
  }
  HALYARD_SOURCE_EVENT(AcceptEvent)
  HALYARD_SOURCE_EVENT(ReadEvent)
  HALYARD_SOURCE_EVENT(WriteEvent)
  HALYARD_SOURCE_EVENT(WriteEvent2)
  HALYARD_SOURCE_EVENT(ReadMultipleEvent)
  HALYARD_SOURCE_EVENT(WriteMultipleEvent)
  HALYARD_SOURCE_EVENT(ConnectEvent)
  HALYARD_SOURCE_EVENT(DisconnectEvent)
  HALYARD_SOURCE_EVENT(ListenEvent)
};

class CTimerSource : public CEventSourceLists {
 public:
  enum Event { TimerEvent, DummyEvent };
  CTimerSource() : CEventSourceLists(2) {}
  HALYARD_SOURCE_EVENT(TimerEvent)
  HALYARD_SOURCE_EVENT(DummyEvent)
#undef HALYARD_SOURCE_EVENT
};

// The worker of the clean-up pool: runs each posted object's CleanUp once.
class CServiceBaseCleanupWorker {
 public:
  using RequestType = CSafeEngineBase*;
  bool Initialize(void*) { return true; }
  void Execute(RequestType object, void*, void*);
  void Terminate(void*) {}
};

// The clean-up pool (one thread), started by the start-up thread before any engine object exists
// and shut down by the unload thread.
bool InitializeCleanupPool();
void ShutdownCleanupPool();

}  // namespace halyard
