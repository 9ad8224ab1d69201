/*
 * Checks the wire format by encoding variants and reading them back, and by feeding the decoder
 * hand-made bytes. A round trip passes through the writer, a frame with a length prefix, the
 * buffer that cuts frames out of a stream, and the reader. The payload still begins with the
 * message type, which has to be read before the value. Malformed values skip the framing and go
 * straight to the reader, so those rows start at the variant's type.
 */
#include "platform/com/wire.h"

#include <gtest/gtest.h>

#include "platform/text/encoding.h"

#include <map>

#include "platform/com/type_table.h"

namespace com = platform::com;
namespace wire = platform::com::wire;
using com::Variant;

namespace {

// Carries no behaviour, since the handle test compares only its identity.
struct Obj : com::Dispatch {};

// Encodes one variant as a frame and decodes it back.
Variant RoundTrip(const Variant& v, const wire::ObjectToHandle& out = {}, const wire::HandleToObject& in = {}) {
  wire::Writer w(wire::kReply);
  w.Value(v, out);
  std::string frame = w.Frame();
  wire::FrameBuffer fb;
  fb.Append(frame.data(), frame.size());
  std::string payload;
  EXPECT_TRUE(fb.Next(payload));
  wire::Reader r(payload);
  EXPECT_EQ(r.U8(), wire::kReply);
  Variant back = r.Value(in);
  // Fails on bytes left after the value, so an encoder that writes too much is caught here as
  // well.
  r.End();
  return back;
}

TEST(WireTest, EveryTypeRoundTrips) {
  // Values are picked to expose a wrong width or sign: 60000 does not fit a signed 16-bit integer,
  // 4000000000 does not fit a signed 32-bit one, and -1 as VT_UI8 sets all 64 bits. The last row
  // nests arrays down to an empty one.
  const Variant cases[] = {
      Variant(),
      Variant::Null(),
      Variant::RawInteger(com::VT_I1, -5),
      Variant::UI1(200),
      Variant::I2(-30000),
      Variant::RawInteger(com::VT_UI2, 60000),
      Variant::I4(-2000000000),
      Variant::RawInteger(com::VT_UI4, 4000000000LL),
      Variant::Int(-7),
      Variant::RawInteger(com::VT_UINT, 7),
      Variant::Error(com::E_FAIL),
      Variant::I8(-(1LL << 60)),
      Variant::RawInteger(com::VT_UI8, -1),
      Variant::Cy(com::Currency{123456789}),
      Variant::R4(1.5f),
      Variant(3.25),
      Variant::Date(45000.5),
      Variant(L"text"),
      Variant(L""),
      Variant(true),
      Variant(false),
      com::MakeArray({Variant(1), Variant(L"a"), com::MakeArray({Variant(2.5), com::MakeArray({})})}),
  };
  for (const auto& v : cases) {
    Variant back = RoundTrip(v);
    EXPECT_EQ(back.Type(), v.Type()) << v.Type();
    EXPECT_TRUE(back == v) << "VT " << v.Type() << " " << platform::text::ToUtf8(v.IsArray() ? L"array" : v.ToString());
  }
}

// True is normally -1, but a raw 1 must arrive as 1 and not be normalised.
TEST(WireTest, BoolKeepsItsRawValue) {
  Variant back = RoundTrip(Variant::RawBool(1));
  ASSERT_EQ(back.Type(), com::VT_BOOL);
  EXPECT_EQ(back.RawInt(), 1);
  EXPECT_EQ(RoundTrip(Variant(true)).RawInt(), -1);
}

TEST(WireTest, TextOutsideTheBmpTravelsAsTwoUnits) {
  std::wstring s = L"a\U0001F600b";
  wire::Writer w(wire::kReply);
  w.Text(s);
  std::string frame = w.Frame();
  // Length, type byte, unit count 4, then 8 bytes of units.
  ASSERT_EQ(frame.size(), 4u + 1 + 4 + 8);
  // Offset 5 is the low byte of the count, after four length bytes and the type byte. The emoji
  // takes a surrogate pair, so the units are 1 + 2 + 1 = 4.
  EXPECT_EQ(static_cast<unsigned char>(frame[5]), 4);
  EXPECT_EQ(RoundTrip(Variant(s)).RawString(), s);
}

TEST(WireTest, ObjectsTravelAsHandles) {
  auto obj = std::make_shared<Obj>();
  std::map<std::uint32_t, std::shared_ptr<com::Dispatch>> table{{7, obj}};
  // Answers 0 for anything but `obj`, null included. A null object must come back as VT_DISPATCH
  // holding null, not as an empty variant.
  auto out = [&](const std::shared_ptr<com::Dispatch>& o) -> std::uint32_t { return o == obj ? 7 : 0; };
  auto in = [&](std::uint32_t h) -> std::shared_ptr<com::Dispatch> {
    auto it = table.find(h);
    return it == table.end() ? nullptr : it->second;
  };
  Variant back = RoundTrip(Variant::Object(obj), out, in);
  EXPECT_EQ(back.ObjectRef(), obj);
  Variant null = RoundTrip(Variant::Object(nullptr), out, in);
  EXPECT_EQ(null.Type(), com::VT_DISPATCH);
  EXPECT_EQ(null.ObjectRef(), nullptr);
}

std::string Payload(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Numbers are little-endian: 0x0c, 0x20 reads as 0x200C, an array of variants, and the count after
// it as 0x7FFFFFFF. The leftover-byte row decodes a valid empty value first, so only the closing
// End can refuse it.
TEST(WireTest, MalformedInputIsRefused) {
  auto decode = [](const std::string& payload) {
    wire::Reader r(payload);
    r.Value({});
    r.End();
  };
  const std::string cases[] = {
      Payload({3, 0, 1, 2}),                          // VT_I4 short of two bytes
      Payload({8, 0, 5, 0, 0, 0, 'a', 0}),            // text of 5 units with one
      Payload({0x99, 0}),                             // unknown VT
      Payload({9, 0, 4, 0, 0, 0}),                    // handle nobody knows
      Payload({0x0c, 0x20, 0xff, 0xff, 0xff, 0x7f}),  // array count over the cap
      Payload({0, 0, 0}),                             // a byte left over
  };
  for (const auto& c : cases) EXPECT_THROW(decode(c), wire::DecodeError);
  std::string deep;
  // Builds kMaxDepth + 2 arrays, each holding the next, around one empty value. The bytes are
  // otherwise well formed, so depth is the only ground for refusal.
  for (int i = 0; i <= wire::kMaxDepth + 1; ++i) deep += Payload({0x0c, 0x20, 1, 0, 0, 0});
  deep += Payload({0, 0});
  EXPECT_THROW(decode(deep), wire::DecodeError);

  wire::FrameBuffer fb;
  std::string huge = Payload({0, 0, 0, 0x7f});
  fb.Append(huge.data(), huge.size());
  std::string payload;
  // The prefix alone announces 0x7F000000 bytes and must be refused at once, without waiting for a
  // body.
  EXPECT_THROW(fb.Next(payload), wire::DecodeError);
  wire::FrameBuffer partial;
  std::string part = Payload({5, 0, 0, 0, 1, 2});
  partial.Append(part.data(), part.size());
  // The prefix promises 5 bytes after itself and only 2 have come; that is an incomplete frame,
  // not an error.
  EXPECT_FALSE(partial.Next(payload));
}

}  // namespace
