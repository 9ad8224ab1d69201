/*
 * Turns variants into length-prefixed little-endian frames and back. Writer puts out a two-byte
 * type tag followed by a body that depends on it, and Reader consumes the same layout front to
 * back, so the two Value methods have to change together. Frame prefixes the payload with its
 * length, and FrameBuffer::Next uses that length to cut payloads out of the buffered bytes.
 * Objects travel as numeric handles translated by callbacks.
 */
#include "platform/com/wire.h"

#include <cstring>

#include "platform/text/encoding.h"

namespace platform::com::wire {

// Low byte first; the wider writers build on this one, so the order on the wire does not depend on
// the host.
void Writer::U16(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v));
  U8(static_cast<std::uint8_t>(v >> 8));
}

void Writer::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v));
  U16(static_cast<std::uint16_t>(v >> 16));
}

void Writer::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v));
  U32(static_cast<std::uint32_t>(v >> 32));
}

void Writer::Text(std::wstring_view s) {
  // Refused before it is converted: a frame never holds more than kMaxFrame bytes.
  if (s.size() > kMaxFrame / 2 || m_buf.size() + 4 + s.size() * 2 > kMaxFrame) throw TooLarge("text too long");
  std::string units = text::ToUtf16Le(s);
  // Checked again on the real size: where wchar_t has 32 bits, a character above U+FFFF takes two
  // UTF-16 units and the first estimate is too small.
  if (m_buf.size() + 4 + units.size() > kMaxFrame) throw TooLarge("text too long");
  // The prefix counts UTF-16 units, not bytes: "abc" is written as 3 followed by six bytes.
  U32(static_cast<std::uint32_t>(units.size() / 2));
  m_buf += units;
}

// Recurses for nested arrays, with depth bounding the stack use. The tag goes out before the body
// is examined, and a throw does not take back what was already written.
void Writer::Value(const Variant& v, const ObjectToHandle& toHandle, int depth) {
  if (depth > kMaxDepth) throw DecodeError("arrays nested too deep");
  std::uint16_t vt = v.Type();
  U16(vt);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return;
    case VT_I1:
    case VT_UI1: U8(static_cast<std::uint8_t>(v.RawInt())); return;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: U16(static_cast<std::uint16_t>(v.RawInt())); return;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: U32(static_cast<std::uint32_t>(v.RawInt())); return;
    case VT_I8:
    case VT_UI8:
    case VT_CY: U64(static_cast<std::uint64_t>(v.RawInt())); return;
    case VT_R4: {
      float f = static_cast<float>(v.RawDouble());
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      U32(bits);
      return;
    }
    case VT_R8:
    case VT_DATE: {
      double d = v.RawDouble();
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      U64(bits);
      return;
    }
    case VT_BSTR: Text(v.RawString()); return;
    // 0 is reserved for a null object, so toHandle must not return it for a real one; Reader would
    // turn it into null.
    case VT_DISPATCH: U32(v.ObjectRef() ? toHandle(v.ObjectRef()) : 0); return;
    case VT_ARRAY | VT_VARIANT: {
      const auto& items = v.Array();
      if (items.size() > kMaxArray) throw TooLarge("array too long");
      U32(static_cast<std::uint32_t>(items.size()));
      for (const auto& item : items) Value(item, toHandle, depth + 1);
      return;
    }
    default: throw DecodeError("type not carried");
  }
}

// The length leaves out its own four bytes: a 5-byte payload starts with 05 00 00 00. An empty
// payload would be refused by FrameBuffer::Next, so something has to be written first.
std::string Writer::Frame() const {
  if (m_buf.size() > kMaxFrame) throw TooLarge("frame too long");
  std::uint32_t n = static_cast<std::uint32_t>(m_buf.size());
  std::string out;
  out.reserve(n + 4);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += m_buf;
  return out;
}

// Every read passes through here, which keeps m_pos within the payload and the subtraction from
// wrapping. The result is a view into the payload, not a copy.
std::string_view Reader::Take(std::size_t n) {
  if (m_p.size() - m_pos < n) throw DecodeError("frame too short");
  std::string_view s = m_p.substr(m_pos, n);
  m_pos += n;
  return s;
}

std::uint8_t Reader::U8() { return static_cast<std::uint8_t>(Take(1)[0]); }

std::uint16_t Reader::U16() {
  auto s = Take(2);
  // Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise set the
  // upper bits.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[0]) | (static_cast<std::uint8_t>(s[1]) << 8));
}

std::uint32_t Reader::U32() {
  // The low half is read in its own statement because C++ does not fix which operand of | is
  // evaluated first.
  std::uint32_t lo = U16();
  return lo | (static_cast<std::uint32_t>(U16()) << 16);
}

std::uint64_t Reader::U64() {
  std::uint64_t lo = U32();
  return lo | (static_cast<std::uint64_t>(U32()) << 32);
}

std::wstring Reader::Text() {
  std::uint32_t n = U32();
  // Bounds the count before it is doubled; the size_t cast then keeps the product out of 32-bit
  // arithmetic.
  if (n > kMaxFrame / 2) throw DecodeError("text too long");
  return text::FromUtf16Le(Take(std::size_t{n} * 2));
}

Variant Reader::Value(const HandleToObject& toObject, int depth) {
  if (depth > kMaxDepth) throw DecodeError("arrays nested too deep");
  std::uint16_t vt = U16();
  switch (vt) {
    case VT_EMPTY: return Variant();
    case VT_NULL: return Variant::Null();
    // The int8_t cast restores the sign, so byte 0xFF becomes -1 and not 255.
    case VT_I1: return Variant::RawInteger(VT_I1, static_cast<std::int8_t>(U8()));
    case VT_UI1: return Variant::UI1(U8());
    case VT_I2: return Variant::I2(static_cast<std::int16_t>(U16()));
    case VT_UI2: return Variant::RawInteger(VT_UI2, U16());
    case VT_BOOL: return Variant::RawBool(static_cast<std::int16_t>(U16()));
    case VT_I4: return Variant::I4(I32());
    case VT_INT: return Variant::Int(I32());
    case VT_ERROR: return Variant::Error(I32());
    case VT_UI4:
    case VT_UINT: return Variant::RawInteger(static_cast<VarType>(vt), U32());
    case VT_I8: return Variant::I8(static_cast<std::int64_t>(U64()));
    case VT_UI8: return Variant::RawInteger(VT_UI8, static_cast<std::int64_t>(U64()));
    case VT_CY: return Variant::Cy(Currency{static_cast<std::int64_t>(U64())});
    case VT_R4: {
      std::uint32_t bits = U32();
      float f;
      std::memcpy(&f, &bits, 4);
      return Variant::R4(f);
    }
    case VT_R8:
    case VT_DATE: {
      std::uint64_t bits = U64();
      double d;
      std::memcpy(&d, &bits, 8);
      return vt == VT_R8 ? Variant(d) : Variant::Date(d);
    }
    case VT_BSTR: return Variant(Text());
    case VT_DISPATCH: {
      std::uint32_t h = U32();
      if (h == 0) return Variant::Object(nullptr);
      // Without a callback, any handle other than 0 ends as an unknown handle.
      auto obj = toObject ? toObject(h) : nullptr;
      if (!obj) throw DecodeError("unknown handle");
      return Variant::Object(std::move(obj));
    }
    case VT_ARRAY | VT_VARIANT: {
      std::uint32_t n = U32();
      if (n > kMaxArray) throw DecodeError("array too long");
      // Every element takes at least its two type bytes: a count beyond that is a lie.
      if (n > (m_p.size() - m_pos) / 2) throw DecodeError("frame too short");
      VariantArray items;
      items.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) items.push_back(Value(toObject, depth + 1));
      return MakeArray(std::move(items));
    }
    default: throw DecodeError("unknown type");
  }
}

// To be called after the last expected value, so that a payload with trailing bytes is rejected.
void Reader::End() const {
  if (!AtEnd()) throw DecodeError("bytes left over");
}

// Returns false, with payload untouched, until a whole frame has arrived; call it repeatedly, as
// one read may bring several. From 02 00 00 00 41 42 43 it yields "AB" and keeps the last byte.
bool FrameBuffer::Next(std::string& payload) {
  std::size_t have = m_buf.size() - m_start;
  if (have < 4) return false;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(m_buf[m_start + i])) << (8 * i);
  // Tested before waiting for the body, so an impossible length fails at once instead of buffering
  // without end.
  if (n == 0 || n > kMaxFrame) throw DecodeError("bad frame length");
  if (have - 4 < n) return false;
  payload.assign(m_buf, m_start + 4, n);
  m_start += 4 + n;
  // Consumed bytes are erased only when the buffer is drained or more than 65536 have piled up,
  // which saves shifting the remainder after each small frame.
  if (m_start == m_buf.size() || m_start > (1u << 16)) {
    m_buf.erase(0, m_start);
    m_start = 0;
  }
  return true;
}

}  // namespace platform::com::wire
