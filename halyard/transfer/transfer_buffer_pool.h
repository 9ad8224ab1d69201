#pragma once
// The blocks that data transfers read into and send from. Finished transfers give their blocks
// back to a bounded pool, from which the next transfers take them instead of asking the heap
// again; the pool never holds more than its cap, the rest goes back to the heap at once. A second
// after the last block of a load is back, the pool is emptied and the heap's free memory is
// given back to the system, so that the server's memory falls back after a load instead of
// staying with the threads that used it. A load lasts while blocks are out or transfers (CTransferLoad) live:
// a listing's or a plain download's memory comes from the heap, not from the pool.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace halyard {

class CTransferBufferPool;

// Gives a block back to the pool it came from (or to the heap, for a block of no pool).
struct CTransferBufferReturn {
  CTransferBufferPool* pool = nullptr;
  size_t size = 0;
  void operator()(char* block) const;
};

using CTransferBuffer = std::unique_ptr<char[], CTransferBufferReturn>;

class CTransferBufferPool {
 public:
  static constexpr size_t kMaxHeldBlocks = 64;
  static constexpr size_t kMaxHeldBytes = 8u << 20;
  static constexpr size_t kMaxPooledBlock = 4u << 20;  // larger blocks are never held
  static constexpr uint32_t kTrimDelayMs = 1000;

  // The process's pool.
  static CTransferBufferPool& Shared();

  // trimHeap: whether the last block back gives the heap's free memory back (the process's pool).
  CTransferBufferPool(size_t maxBlocks, size_t maxBytes, bool trimHeap);
  ~CTransferBufferPool();
  CTransferBufferPool(const CTransferBufferPool&) = delete;
  CTransferBufferPool& operator=(const CTransferBufferPool&) = delete;

  // A block of the size (uninitialised), a held one when there is one of that size.
  CTransferBuffer Take(size_t size);

  size_t HeldBlocks();
  size_t HeldBytes();
  size_t BlocksOut();  // taken and not given back

  // A transfer begins or ends.
  void TransferBegun();
  void TransferEnded();

 private:
  friend struct CTransferBufferReturn;
  void Give(char* block, size_t size);
  bool IdleLocked() const { return m_out == 0 && m_transfers == 0; }
  void ScheduleTrim();

  const size_t m_maxBlocks;
  const size_t m_maxBytes;
  const bool m_trimHeap;
  std::mutex m_lock;
  std::map<size_t, std::vector<char*>> m_held;  // by size
  size_t m_heldBlocks = 0;
  size_t m_heldBytes = 0;
  size_t m_out = 0;
  size_t m_transfers = 0;
  bool m_trimScheduled = false;
};

// Held by a data transfer for its life: the end of the last one ends the load.
class CTransferLoad {
 public:
  CTransferLoad() { CTransferBufferPool::Shared().TransferBegun(); }
  ~CTransferLoad() { CTransferBufferPool::Shared().TransferEnded(); }
  CTransferLoad(const CTransferLoad&) = delete;
  CTransferLoad& operator=(const CTransferLoad&) = delete;
};

// A block from the process's pool.
CTransferBuffer TakeTransferBuffer(size_t size);

}  // namespace halyard
