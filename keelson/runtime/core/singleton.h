#pragma once
// The slot of a process-wide object that is created on demand and released at shut-down.
//
// The slot holds the object through a shared pointer. Users that may race with a release take a
// reference (Get / Current) and keep it while they use the object: a release only detaches the
// object from the slot, and the object is destroyed when its last reference goes, so no user is
// ever left holding a freed one; a later Get creates a fresh object. Owners whose release should
// destroy the object on the releasing thread (a manager that stops its own pool) release with
// DetachAndWait, which lets the users' references end first.
//
// A slot is constant-initialised, so it may be used from other objects' static initialisation.
// A slot may keep a plain pointer beside it (a class's public static member, for tests of
// presence), written under the slot's lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

template <class T>
class CSingleton {
 public:
  using Ref = std::shared_ptr<T>;

  constexpr CSingleton() = default;
  constexpr explicit CSingleton(T** mirror) : m_mirror(mirror) {}
  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;

  // The object, created by make() (which answers a T*) when the slot is empty.
  template <class Make>
  Ref Get(Make&& make) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_instance) Store(Ref(make()));
    return m_instance;
  }

  // Creates the object by make() only when the slot is empty; answers the new object, or null
  // when one existed already.
  template <class Make>
  Ref CreateIfAbsent(Make&& make) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_instance) return nullptr;
    Store(Ref(make()));
    return m_instance;
  }

  // The object if there is one; never creates.
  Ref Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_instance;
  }

  // Empties the slot and answers what it held; the caller's reference may be the last one.
  Ref Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Ref old = std::move(m_instance);
    Store(nullptr);
    return old;
  }

  // Empties the slot, then waits up to waitMs for the references that users still hold (each
  // for the length of one call) to end, so that the object normally goes when the caller drops
  // what this answers. Past the wait, the last user's release destroys it.
  Ref DetachAndWait(uint32_t waitMs) {
    Ref old = Detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (old && old.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return old;
  }

 private:
  void Store(Ref instance) {
    m_instance = std::move(instance);
    if (m_mirror) *m_mirror = m_instance.get();
  }

  mutable std::mutex m_mutex;
  Ref m_instance;
  T** m_mirror = nullptr;
};

// A slot that is never destroyed, so that its object lives until the process ends: for objects
// that work still running during the exit reaches (deferred frees, registered locks).
template <class T>
union CLastingSingleton {
  constexpr CLastingSingleton() : slot() {}
  ~CLastingSingleton() {}
  CSingleton<T> slot;
};
