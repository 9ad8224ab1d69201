#pragma once
// A byte container over reference-counted storage. Copies of a handle share one storage for
// good: a change made through one copy is seen through all of them (there is no copy on write).
// The block always comes from the C heap (malloc), so it can be handed in (Attach) and out
// (Detach, then free()).
#include <cstdint>
#include <memory>
#include <string>

// The shared storage of a CByteBuffer.
struct _ByteBuffer {
  _ByteBuffer() = default;
  _ByteBuffer(int32_t capacity, int32_t growth);
  ~_ByteBuffer();
  _ByteBuffer(const _ByteBuffer&) = delete;
  _ByteBuffer& operator=(const _ByteBuffer&) = delete;

  bool ready = false;
  unsigned char* block = nullptr;
  int32_t capacity = 0;
  int32_t growth = 4096;
  int32_t length = 0;
};

class CByteBuffer {
 public:
  CByteBuffer();
  // A block of `capacity` bytes, none used.
  CByteBuffer(int32_t capacity, int32_t growth);
  CByteBuffer(const CByteBuffer& other) = default;
  CByteBuffer& operator=(const CByteBuffer& other) = default;
  virtual ~CByteBuffer() = default;

  unsigned char* getBytes() const { return m_storage->block; }
  operator char*() const { return reinterpret_cast<char*>(m_storage->block); }
  operator unsigned char*() const { return m_storage->block; }
  int32_t getLength() const { return m_storage->length; }
  int32_t getMaxLength() const { return m_storage->capacity; }
  // Sets the length after a caller has written into the block itself (not checked).
  void setLength(int32_t length) { m_storage->length = length; }

  // Zeroes the whole block and sets the length to 0; the block stays.
  void Reset();
  // Appends `count` bytes; a full block is reallocated to exactly the size needed. A failed
  // allocation changes nothing.
  void Append(const void* bytes, int32_t count);
  // Appends the other buffer's bytes (a buffer appended to itself appends its bytes as they were).
  void Append(CByteBuffer other);
  // Resets the target and copies `count` bytes from `offset` into it; false, target unchanged,
  // when the range goes beyond this block's capacity.
  bool CopyTo(CByteBuffer& target, int32_t offset, int32_t count) const;
  // Grows the block to `size` bytes (it never shrinks); the length becomes 0 when asked.
  void Resize(int32_t size, bool resetLength);
  // Takes over a malloc'ed block holding `count` bytes (a block held before is freed).
  void Attach(void* block, int32_t count);
  // Hands the block to the caller (who frees it with free()) and leaves the storage empty.
  unsigned char* Detach();
  // Frees the block and leaves the storage empty.
  void ReleaseMemory();

  // Whether two handles share one storage.
  bool SharesStorageWith(const CByteBuffer& other) const { return m_storage == other.m_storage; }

 private:
  std::shared_ptr<_ByteBuffer> m_storage;  // shared by every copy of the handle
};

// Appends the text in the ANSI code page (the locale's, platform/text), no terminator.
// False for an empty text.
bool AppendAnsiString(const std::wstring& text, CByteBuffer& target);
