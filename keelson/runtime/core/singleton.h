#pragma once
// The slot of a process-wide object that is created on demand and released at shut-down.
//
// The slot holds the object through a shared pointer. Users that may race with a release take a
// reference (Get / Current) and keep it while they use the object: a release only detaches the
// object from the slot, and the object is destroyed when its last reference goes, so no user is
// ever left holding a freed one; a later Get creates a fresh object. Owners whose release must
// destroy the object on the releasing thread (a manager that stops its own pool) use the Raw
// calls, which take no reference, and destroy what Detach answers.
//
// A slot is constant-initialised, so it may be used from other objects' static initialisation.
// A slot may keep a plain pointer beside it (a class's public static member, for tests of
// presence), written under the slot's lock.
#include <memory>
#include <mutex>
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

  // The same for owners that hand out raw pointers. These take no reference, so the object is
  // never destroyed by a user's thread, only by the one that releases it.
  template <class Make>
  T* GetRaw(Make&& make) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_instance) Store(Ref(make()));
    return m_instance.get();
  }
  template <class Make>
  T* CreateRawIfAbsent(Make&& make) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_instance) return nullptr;
    Store(Ref(make()));
    return m_instance.get();
  }
  T* CurrentRaw() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_instance.get();
  }

  // Empties the slot and answers what it held; the caller's reference may be the last one.
  Ref Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Ref old = std::move(m_instance);
    Store(nullptr);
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
