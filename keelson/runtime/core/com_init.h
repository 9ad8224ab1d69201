#pragma once
// The per-thread initialisation guard of the automation layer: a local object at the top of a
// thread procedure or operation that uses automation objects. Initialisation is counted per
// thread; the first one fixes the thread's apartment model, and a guard asking for the other
// model fails and, on destruction, leaves the count alone.
#include <cstdint>

#include "platform/com/variant.h"

class CComInit {
 public:
  static constexpr uint32_t COINIT_MULTITHREADED = 0x0;
  static constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
  // The thread already uses the other apartment model.
  static constexpr platform::com::HRESULT RPC_E_CHANGED_MODE = platform::com::MakeHResult(0x80010106u);

  explicit CComInit(uint32_t flags = COINIT_MULTITHREADED);
  virtual ~CComInit();
  // Copies initialise nothing and undo nothing.
  CComInit(const CComInit&) : m_result(RPC_E_CHANGED_MODE) {}
  CComInit& operator=(const CComInit&) { return *this; }

  // S_OK for the thread's first initialisation, S_FALSE for a nested one, RPC_E_CHANGED_MODE
  // when the thread already uses the other model.
  platform::com::HRESULT Result() const { return m_result; }
  // How many initialisations the calling thread holds.
  static int ThreadInitCount();

 private:
  platform::com::HRESULT m_result;
};
