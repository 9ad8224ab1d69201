/*
 * Manages a C heap block behind a shared storage record: appending, copying out, growing, and
 * handing the block in and out. The methods work on the record and not on the handle, so a new
 * block, capacity or length reaches the other handles at once, and a pointer from getBytes may
 * dangle after a call that reallocates or frees. Failed allocations and rejected sizes return
 * quietly, so callers that need to know must look at the length or capacity.
 */
#include "keelson/runtime/core/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

_ByteBuffer::_ByteBuffer(int32_t cap, int32_t grow) : growth(grow) {
  if (cap > 0) {
    block = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(cap), 1));
    // Capacity stays 0 when the allocation fails, so it never promises bytes that a null block
    // lacks.
    if (block) capacity = cap;
  }
}

_ByteBuffer::~_ByteBuffer() { std::free(block); }

CByteBuffer::CByteBuffer() : m_storage(std::make_shared<_ByteBuffer>()) {}

CByteBuffer::CByteBuffer(int32_t capacity, int32_t growth)
    : m_storage(std::make_shared<_ByteBuffer>(capacity, growth)) {}

void CByteBuffer::Reset() {
  if (m_storage->block) std::memset(m_storage->block, 0, static_cast<size_t>(m_storage->capacity));
  m_storage->length = 0;
}

void CByteBuffer::Append(const void* bytes, int32_t count) {
  _ByteBuffer& s = *m_storage;
  if (count <= 0 || !bytes) return;
  // Added in 64 bits, since two large 32-bit counts would overflow before the limit could be
  // tested.
  const int64_t needed = static_cast<int64_t>(s.length) + count;
  if (needed > INT32_MAX) return;
  // An exact fit takes the path below: with capacity 10 and length 6, three bytes are stored in
  // place, while four reallocate to 10.
  if (needed < s.capacity) {
    std::memmove(s.block + s.length, bytes, static_cast<size_t>(count));
    s.length = static_cast<int32_t>(needed);
    return;
  }
  // The bytes may lie inside this very block, which the reallocation may move.
  std::vector<unsigned char> copy;
  const auto* src = static_cast<const unsigned char*>(bytes);
  if (s.block && src >= s.block && src < s.block + s.capacity) {
    copy.assign(src, src + count);
    src = copy.data();
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(s.block, static_cast<size_t>(needed)));
  // A failed realloc leaves the old block valid, and the record still points to it.
  if (!grown) return;
  std::memcpy(grown + s.length, src, static_cast<size_t>(count));
  s.block = grown;
  s.capacity = s.length = static_cast<int32_t>(needed);
}

void CByteBuffer::Append(CByteBuffer other) { Append(other.getBytes(), other.getLength()); }

bool CByteBuffer::CopyTo(CByteBuffer& target, int32_t offset, int32_t count) const {
  // The limit is the capacity, not the length, so bytes written straight into the block can be
  // copied before setLength is called.
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > m_storage->capacity) return false;
  // Copied out first: the target may share this storage.
  std::vector<unsigned char> bytes(m_storage->block + offset, m_storage->block + offset + count);
  target.Reset();
  target.Append(bytes.data(), count);
  return true;
}

void CByteBuffer::Resize(int32_t size, bool resetLength) {
  _ByteBuffer& s = *m_storage;
  if (size < s.capacity || size <= 0) return;
  auto* grown = static_cast<unsigned char*>(std::realloc(s.block, static_cast<size_t>(size)));
  if (!grown) return;
  // The bytes gained by realloc are not zeroed, unlike those of a newly constructed buffer.
  s.block = grown;
  s.capacity = size;
  if (resetLength) s.length = 0;
}

void CByteBuffer::Attach(void* block, int32_t count) {
  _ByteBuffer& s = *m_storage;
  // Attaching the block already held must not free it, or the record would keep a dangling
  // pointer.
  if (s.block != block) std::free(s.block);
  s.block = static_cast<unsigned char*>(block);
  s.capacity = s.length = block ? count : 0;
  s.growth = 4096;
  s.ready = false;
}

unsigned char* CByteBuffer::Detach() {
  _ByteBuffer& s = *m_storage;
  unsigned char* block = s.block;
  s.block = nullptr;
  s.capacity = s.length = 0;
  s.ready = false;
  return block;
}

// Detach clears the record first, so no handle still sees the freed block; with no block,
// free(nullptr) does nothing.
void CByteBuffer::ReleaseMemory() { std::free(Detach()); }

bool AppendAnsiString(const std::wstring& text, CByteBuffer& target) {
  if (text.empty()) return false;
  const std::string bytes = platform::text::ToAnsi(text);
  target.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
  return true;
}
