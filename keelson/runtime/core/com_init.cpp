/*
 * Counts the guards that succeeded on each thread and compares their apartment models.
 */
#include "keelson/runtime/core/com_init.h"

namespace {

struct ThreadState {
  int count = 0;
  uint32_t model = 0;
};
thread_local ThreadState tl_com;

}  // namespace

CComInit::CComInit(uint32_t flags) {
  const uint32_t model = flags & COINIT_APARTMENTTHREADED;
  // Once the count is back at 0, the next guard may choose either model.
  if (tl_com.count == 0) {
    tl_com.model = model;
    m_result = platform::com::S_OK;
  } else if (tl_com.model == model) {
    m_result = platform::com::S_FALSE;
  } else {
    m_result = RPC_E_CHANGED_MODE;
    return;
  }
  ++tl_com.count;
}

CComInit::~CComInit() {
  // A refused guard never raised the count, so it must not lower it.
  if (m_result == platform::com::S_OK || m_result == platform::com::S_FALSE) --tl_com.count;
}

int CComInit::ThreadInitCount() { return tl_com.count; }
