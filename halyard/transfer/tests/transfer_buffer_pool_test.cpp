/*
 * Exercises the buffer pool through its public counters, with pools built locally rather than the
 * shared one. Buffers are taken and then dropped by scope end or reset, which runs the deleter and
 * hands the block back. Trimming is off in these pools, so no timer empties them and the held
 * counts stay exact.
 */
#include "halyard/transfer/transfer_buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace halyard {
namespace {

TEST(TransferBufferPool, BlocksOfAFinishedTransferAreTakenAgain) {
  CTransferBufferPool pool(4, 1 << 20, false);
  char* first = nullptr;
  {
    CTransferBuffer a = pool.Take(8192);
    first = a.get();
    EXPECT_EQ(pool.BlocksOut(), 1u);
  }
  EXPECT_EQ(pool.BlocksOut(), 0u);
  EXPECT_EQ(pool.HeldBlocks(), 1u);
  EXPECT_EQ(pool.HeldBytes(), 8192u);
  // Another size is not served from it.
  CTransferBuffer other = pool.Take(16384);
  // The first block is still held by the pool while this one is allocated, so both are live and
  // their addresses must differ.
  EXPECT_NE(other.get(), first);
  EXPECT_EQ(pool.HeldBlocks(), 1u);
  CTransferBuffer again = pool.Take(8192);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.HeldBlocks(), 0u);
}

TEST(TransferBufferPool, NeverHoldsMoreThanItsCap) {
  // (cap in blocks, cap in bytes, block size, blocks given back, blocks held afterwards)
  struct Case {
    size_t maxBlocks, maxBytes, size, given, held;
  };
  // Case one stops at the block cap of 4, case two at the byte cap, since 65536 / 8192 = 8. In
  // case three one byte above the poolable size keeps both blocks out, though the caps would have
  // room.
  for (const Case& c : {Case{4, 1 << 20, 8192, 10, 4}, Case{100, 64 * 1024, 8192, 10, 8},
                        Case{4, 64u << 20, CTransferBufferPool::kMaxPooledBlock + 1, 2, 0}}) {
    SCOPED_TRACE(testing::Message() << c.maxBlocks << " blocks, " << c.maxBytes << " bytes, size " << c.size);
    CTransferBufferPool pool(c.maxBlocks, c.maxBytes, false);
    {
      std::vector<CTransferBuffer> taken;
      for (size_t i = 0; i < c.given; ++i) taken.push_back(pool.Take(c.size));
      EXPECT_EQ(pool.BlocksOut(), c.given);
    }
    EXPECT_EQ(pool.BlocksOut(), 0u);
    EXPECT_EQ(pool.HeldBlocks(), c.held);
    EXPECT_EQ(pool.HeldBytes(), c.held * c.size);
    EXPECT_LE(pool.HeldBytes(), c.maxBytes);
  }
}

TEST(TransferBufferPool, EmptyBufferGivesNothingBack) {
  CTransferBufferPool pool(4, 1 << 20, false);
  CTransferBuffer none;
  // A unique_ptr skips its deleter for a null pointer, so the pool's counters are untouched.
  none.reset();
  CTransferBuffer taken = pool.Take(1024);
  taken.reset();
  taken.reset();  // once only
  EXPECT_EQ(pool.HeldBlocks(), 1u);
  EXPECT_EQ(pool.BlocksOut(), 0u);
}

TEST(TransferBufferPool, TransfersAreCountedWithTheirBlocks) {
  CTransferBufferPool pool(4, 1 << 20, false);
  pool.TransferBegun();
  CTransferBuffer block = pool.Take(4096);
  block.reset();
  pool.TransferEnded();
  pool.TransferEnded();  // never below none
  EXPECT_EQ(pool.BlocksOut(), 0u);
  EXPECT_EQ(pool.HeldBlocks(), 1u);
}

}  // namespace
}  // namespace halyard
