/*
 * Hands out character blocks wrapped in smart pointers whose deleter brings them back, and keeps
 * some returned blocks for later requests of exactly the same size. One mutex guards the held map
 * and the counters, while heap calls for the blocks run outside it. When blocks out and live
 * transfers both reach zero, a pool with trimming on schedules a delayed emptying.
 */
#include "halyard/transfer/transfer_buffer_pool.h"

#include "platform/memory/heap.h"
#include "platform/threading/timer_queue.h"

namespace halyard {

void CTransferBufferReturn::operator()(char* block) const {
  if (!block) return;
  if (pool) pool->Give(block, size);
  else delete[] block;
}

CTransferBufferPool& CTransferBufferPool::Shared() {
  // Never destroyed: blocks may come back from transfers that end during the process's exit.
  static CTransferBufferPool* pool = new CTransferBufferPool(kMaxHeldBlocks, kMaxHeldBytes, true);
  return *pool;
}

CTransferBufferPool::CTransferBufferPool(size_t maxBlocks, size_t maxBytes, bool trimHeap)
    : m_maxBlocks(maxBlocks), m_maxBytes(maxBytes), m_trimHeap(trimHeap) {}

// Frees held blocks only. Buffers still out carry a pointer to this pool, so it must outlive them.
CTransferBufferPool::~CTransferBufferPool() {
  for (auto& [size, blocks] : m_held)
    for (char* block : blocks) delete[] block;
}

CTransferBuffer CTransferBufferPool::Take(size_t size) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_out;
    auto it = m_held.find(size);
    if (it != m_held.end() && !it->second.empty()) {
      char* block = it->second.back();
      it->second.pop_back();
      --m_heldBlocks;
      m_heldBytes -= size;
      return CTransferBuffer(block, CTransferBufferReturn{this, size});
    }
  }
  return CTransferBuffer(new char[size], CTransferBufferReturn{this, size});
}

void CTransferBufferPool::Give(char* block, size_t size) {
  bool keep = false;
  bool loadEnded = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_out > 0) --m_out;
    loadEnded = IdleLocked();
    // The byte cap includes the block coming back: with 65536 bytes allowed and blocks of 8192,
    // the eighth brings the total to 65536 and is kept, the ninth would make 73728 and is freed.
    if (size <= kMaxPooledBlock && m_heldBlocks < m_maxBlocks && m_heldBytes + size <= m_maxBytes) {
      m_held[size].push_back(block);
      ++m_heldBlocks;
      m_heldBytes += size;
      keep = true;
    }
  }
  if (!keep) delete[] block;
  if (loadEnded && m_trimHeap) ScheduleTrim();
}

void CTransferBufferPool::ScheduleTrim() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_trimScheduled) return;
    m_trimScheduled = true;
  }
  // A little later, so that a burst of transfers ending one after another trims once, and only
  // when no transfer has started since.
  platform::threading::TimerQueue::Default().Create(
      [this] {
        std::map<size_t, std::vector<char*>> held;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          // Cleared before the idle check, so that when a new load cancels this trim, the end of
          // that load can schedule another.
          m_trimScheduled = false;
          if (!IdleLocked()) return;
          // The load is over: what it left in the pool goes back too.
          held.swap(m_held);
          m_heldBlocks = m_heldBytes = 0;
        }
        // Blocks are freed before the heap is asked to return memory, so theirs can be part of it;
        // the swap lets this run without the lock.
        for (auto& [size, blocks] : held)
          for (char* block : blocks) delete[] block;
        platform::memory::ReturnFreeHeap();
      },
      kTrimDelayMs);
}

void CTransferBufferPool::TransferBegun() {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_transfers;
}

void CTransferBufferPool::TransferEnded() {
  bool loadEnded = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Stays at zero on a surplus call; the unsigned count would otherwise wrap round and the pool
    // would not count as idle.
    if (m_transfers > 0) --m_transfers;
    loadEnded = IdleLocked();
  }
  if (loadEnded && m_trimHeap) ScheduleTrim();
}

size_t CTransferBufferPool::HeldBlocks() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_heldBlocks;
}

size_t CTransferBufferPool::HeldBytes() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_heldBytes;
}

size_t CTransferBufferPool::BlocksOut() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_out;
}

CTransferBuffer TakeTransferBuffer(size_t size) { return CTransferBufferPool::Shared().Take(size); }

}  // namespace halyard
