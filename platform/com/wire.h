#pragma once
// The wire of the local-server mechanism: length-prefixed frames of tagged variants.
//
// A frame is a 32-bit little-endian length (1..kMaxFrame) and that many bytes of payload; the
// payload's first byte is the message type. Numbers are little-endian. A variant is its 16-bit VT
// and then its value: nothing for VT_EMPTY and VT_NULL; 1 byte for VT_I1/VT_UI1; 2 for VT_I2/VT_UI2
// and VT_BOOL (its raw 16-bit value, so a VT_BOOL of 1 arrives as 1); 4 for VT_I4/VT_UI4/VT_INT/
// VT_UINT/VT_ERROR and VT_R4; 8 for VT_I8/VT_UI8/VT_CY and VT_R8/VT_DATE; a text (VT_BSTR) as a
// 32-bit count of UTF-16 units and the units; an object (VT_DISPATCH) as a 32-bit handle, 0 for
// null; an array (VT_ARRAY|VT_VARIANT) as a 32-bit count and the elements. Arrays hold at most
// kMaxArray elements and nest at most kMaxDepth deep.
//
// Messages from the client; every one but a one-way invoke gets exactly one Reply, in order:
//   Create    text CLSID, u8 aggregated               reply: the object (VT_DISPATCH)
//   Invoke    u32 handle, u8 flags (kByName, kOneWay), then a text name or i32 DISPID,
//             u16 kind, u32 count, the arguments      reply: the result
//   Release   u32 handle                              reply: VT_EMPTY
//   Advise    u32 handle                              reply: the cookie (VT_I4)
//   Unadvise  u32 handle, u32 cookie                  reply: VT_EMPTY
// From the server:
//   Reply     i32 HRESULT, u8 written (0: the result was not written), the result
//   Event     u32 cookie, i32 DISPID, text name, u32 count, the arguments
// Anything else, or a frame with bytes left over, is malformed: its connection is closed.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/com/variant.h"

namespace platform::com::wire {

inline constexpr std::uint32_t kMaxFrame = 16u << 20;
inline constexpr std::uint32_t kMaxArray = 1u << 20;
inline constexpr int kMaxDepth = 16;

enum Message : std::uint8_t {
  kCreate = 1,
  kInvoke = 2,
  kRelease = 3,
  kAdvise = 4,
  kUnadvise = 5,
  kReply = 0x81,
  kEvent = 0x82,
};

inline constexpr std::uint8_t kByName = 1;
inline constexpr std::uint8_t kOneWay = 2;

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a Writer raises when a message would exceed kMaxFrame (or an array kMaxArray): the value
// is well formed, only too large to travel.
class TooLarge : public DecodeError {
 public:
  using DecodeError::DecodeError;
};

// Maps objects to handles on the way out and back on the way in (the decoder raises DecodeError
// for a handle the map does not know).
using ObjectToHandle = std::function<std::uint32_t(const std::shared_ptr<Dispatch>&)>;
using HandleToObject = std::function<std::shared_ptr<Dispatch>(std::uint32_t)>;

class Writer {
 public:
  explicit Writer(std::uint8_t message) { U8(message); }
  void U8(std::uint8_t v) { m_buf.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void U64(std::uint64_t v);
  void Text(std::wstring_view s);
  // Raises DecodeError for a type the wire does not carry or too deep nesting, TooLarge for an
  // over-long array or a text that would not fit in a frame.
  void Value(const Variant& v, const ObjectToHandle& toHandle, int depth = 0);
  // The frame: length prefix and payload. TooLarge when it exceeds kMaxFrame.
  std::string Frame() const;

 private:
  std::string m_buf;
};

class Reader {
 public:
  explicit Reader(std::string_view payload) : m_p(payload) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::uint64_t U64();
  std::wstring Text();
  Variant Value(const HandleToObject& toObject, int depth = 0);
  bool AtEnd() const { return m_pos == m_p.size(); }
  // DecodeError unless every byte was read.
  void End() const;

 private:
  std::string_view Take(std::size_t n);
  std::string_view m_p;
  std::size_t m_pos = 0;
};

// Gathers bytes from a stream and splits them into frame payloads.
class FrameBuffer {
 public:
  void Append(const char* data, std::size_t n) { m_buf.append(data, n); }
  // The next complete payload, if any; DecodeError for a length of 0 or over kMaxFrame.
  bool Next(std::string& payload);
  bool Empty() const { return m_buf.size() == m_start; }

 private:
  std::string m_buf;
  std::size_t m_start = 0;
};

}  // namespace platform::com::wire
