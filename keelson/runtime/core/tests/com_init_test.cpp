/*
 * Checks that nested guards on one thread are counted, and that a guard asking for the other
 * threading model is refused without being counted. The body runs on a thread of its own, so the
 * count starts at zero.
 */
#include "keelson/runtime/core/com_init.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(ComInit, NestedGuardsBalanceAndAnotherModelLeavesTheCountAlone) {
  std::thread t([] {
    EXPECT_EQ(CComInit::ThreadInitCount(), 0);
    {
      CComInit outer;
      EXPECT_EQ(outer.Result(), platform::com::S_OK);
      {
        CComInit inner(CComInit::COINIT_MULTITHREADED);
        EXPECT_EQ(inner.Result(), platform::com::S_FALSE);
        EXPECT_EQ(CComInit::ThreadInitCount(), 2);
        CComInit other(CComInit::COINIT_APARTMENTTHREADED);
        EXPECT_EQ(other.Result(), CComInit::RPC_E_CHANGED_MODE);
        EXPECT_EQ(CComInit::ThreadInitCount(), 2);
      }
      // Two guards ended here, but only the counted one lowers the count.
      EXPECT_EQ(CComInit::ThreadInitCount(), 1);
    }
    EXPECT_EQ(CComInit::ThreadInitCount(), 0);
    // Once uninitialised, the thread may take the other model.
    CComInit sta(CComInit::COINIT_APARTMENTTHREADED);
    EXPECT_EQ(sta.Result(), platform::com::S_OK);
  });
  t.join();
}

}  // namespace
