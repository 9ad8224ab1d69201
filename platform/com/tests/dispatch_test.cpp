/*
 * Checks how DispatchCall turns a member name or DISPID, a call kind and loosely typed arguments
 * into a call of an object's Invoke, in one process and without a server. ToyClass describes the
 * members and Toy implements them, so each test builds both and dispatches through the pair.
 * Refusals come back as HRESULTs, while accepted calls are judged by the optional result or by the
 * fields Toy stores. The first test also looks the class up in a TypeTable.
 */
#include "platform/com/type_table.h"

#include <gtest/gtest.h>

#include "platform/text/encoding.h"

namespace com = platform::com;
using com::Variant;

namespace {

// The two Flag entries share DISPID 1 and differ only in kind, so the DISPID alone doesn't tell a
// get from a put.
com::ClassInfo ToyClass() {
  com::ClassInfo c;
  c.name = L"CToy";
  c.clsid = L"{11111111-2222-3333-4444-555555555555}";
  c.progId = L"Toy.Thing.1";
  c.versionIndependentProgId = L"Toy.Thing";
  c.members = {
      {L"Flag", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_BOOL},
      {L"Flag", 1, com::DISPATCH_PROPERTYPUT, {com::VT_BOOL}, com::VT_EMPTY},
      {L"Add", 2, com::DISPATCH_METHOD, {com::VT_I4, com::VT_I4}, com::VT_I4},
      {L"Name", 3, com::DISPATCH_PROPERTYPUT, {com::VT_BSTR}, com::VT_EMPTY},
      {L"Keep", 4, com::DISPATCH_METHOD, {com::VT_VARIANT}, com::VT_VARIANT},
      {L"Feed", 5, com::DISPATCH_METHOD, {}, com::VT_EMPTY, com::CallerRule::Feed},
  };
  return c;
}

// Invoke indexes args without checking their count or type, so it relies on DispatchCall having
// refused or coerced them first.
class Toy : public com::Object {
 public:
  using Object::Object;
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo& m, com::VariantArray& args,
                      std::optional<Variant>& result) override {
    switch (m.dispid) {
      case 1:
        // Compares with VARIANT_TRUE (-1) instead of testing for nonzero, so the raw value that
        // arrives decides what is stored.
        if (m.kind == com::DISPATCH_PROPERTYPUT) flag = args[0].RawInt() == com::VARIANT_TRUE;
        else result = Variant(flag);
        return com::S_OK;
      case 2: result = Variant(static_cast<int>(args[0].RawInt() + args[1].RawInt())); return com::S_OK;
      case 3: name = args[0].RawString(); return com::S_OK;
      case 4: return com::S_OK;  // leaves its result as the caller passed it
      default: return com::S_OK;
    }
  }
  bool flag = false;
  std::wstring name;
};

TEST(DispatchTest, NamesInAnyCaseAndDispids) {
  com::ClassInfo info = ToyClass();
  Toy toy(info);
  com::CallContext ctx;
  std::optional<Variant> r;
  ASSERT_EQ(com::DispatchCall(toy, ctx, L"aDD", com::DISPATCH_METHOD, {Variant(2), Variant(3)}, r), com::S_OK);
  EXPECT_EQ(r->RawInt(), 5);
  r.reset();
  ASSERT_EQ(com::DispatchCall(toy, ctx, 2, com::DISPATCH_METHOD, {Variant(4), Variant(3)}, r), com::S_OK);
  EXPECT_EQ(r->RawInt(), 7);
  com::TypeTable table;
  table.Add(info);
  EXPECT_NE(table.ByProgId(L"toy.thing"), nullptr);
  EXPECT_NE(table.ByProgId(L"TOY.THING.1"), nullptr);
  // The class was registered with braces around its CLSID; the lookup has to match without them
  // too.
  EXPECT_NE(table.ByClsid(L"11111111-2222-3333-4444-555555555555"), nullptr);
  EXPECT_EQ(table.ByProgId(L"Toy.Other"), nullptr);
}

TEST(DispatchTest, ArgumentsAreCoerced) {
  com::ClassInfo info = ToyClass();
  Toy toy(info);
  com::CallContext ctx;
  struct Case {
    std::wstring member;
    com::InvokeKind kind;
    com::VariantArray args;
    com::HRESULT hr;
  };
  // The cases run in order on one Toy. The overflow case passes a number, but 1e12 is beyond the
  // 2147483647 a VT_I4 can hold, so it differs from a type mismatch. A known name with the wrong
  // kind is also told apart from an unknown name.
  const Case cases[] = {
      {L"Add", com::DISPATCH_METHOD, {Variant(L"40"), Variant(2.5)}, com::S_OK},  // 40 + 2 (half to even)
      {L"Add", com::DISPATCH_METHOD, {Variant(L"x"), Variant(1)}, com::DISP_E_TYPEMISMATCH},
      {L"Add", com::DISPATCH_METHOD, {Variant::Null(), Variant(1)}, com::DISP_E_TYPEMISMATCH},
      {L"Add", com::DISPATCH_METHOD, {Variant(1e12), Variant(1)}, com::DISP_E_OVERFLOW},
      {L"Add", com::DISPATCH_METHOD, {Variant(1)}, com::DISP_E_BADPARAMCOUNT},
      {L"Add", com::DISPATCH_METHOD, {Variant(1), Variant(2), Variant(3)}, com::DISP_E_BADPARAMCOUNT},
      {L"Nothing", com::DISPATCH_METHOD, {}, com::DISP_E_UNKNOWNNAME},
      {L"Add", com::DISPATCH_PROPERTYGET, {}, com::DISP_E_MEMBERNOTFOUND},
      {L"Name", com::DISPATCH_PROPERTYPUT, {Variant(12)}, com::S_OK},
  };
  for (const auto& c : cases) {
    std::optional<Variant> r;
    EXPECT_EQ(com::DispatchCall(toy, ctx, c.member, c.kind, c.args, r), c.hr) << platform::text::ToUtf8(c.member);
  }
  std::optional<Variant> r;
  ASSERT_EQ(com::DispatchCall(toy, ctx, L"Add", com::DISPATCH_METHOD, {Variant(L"40"), Variant(2.5)}, r), com::S_OK);
  EXPECT_EQ(r->RawInt(), 42);
  // Left by the last case of the table: the integer 12 reached the VT_BSTR parameter as text.
  EXPECT_EQ(toy.name, L"12");
  // An unknown DISPID gives the answer of a missing member, not that of an unknown name.
  EXPECT_EQ(com::DispatchCall(toy, ctx, 99, com::DISPATCH_METHOD, {}, r), com::DISP_E_MEMBERNOTFOUND);
}

TEST(DispatchTest, BoolKeepsRawValueWhileOtherTypesBecomeMinusOne) {
  com::ClassInfo info = ToyClass();
  Toy toy(info);
  com::CallContext ctx;
  std::optional<Variant> r;
  // A VT_BOOL of 1 stays 1, which is not VARIANT_TRUE: it stores false.
  ASSERT_EQ(com::DispatchCall(toy, ctx, L"Flag", com::DISPATCH_PROPERTYPUT, {Variant::RawBool(1)}, r), com::S_OK);
  EXPECT_FALSE(toy.flag);
  // A VT_I4 1 coerced to VARIANT_BOOL is -1: it stores true.
  ASSERT_EQ(com::DispatchCall(toy, ctx, L"Flag", com::DISPATCH_PROPERTYPUT, {Variant(1)}, r), com::S_OK);
  EXPECT_TRUE(toy.flag);
}

TEST(DispatchTest, ResultNotWrittenAndFeedMembers) {
  com::ClassInfo info = ToyClass();
  Toy toy(info);
  com::CallContext ctx;
  std::optional<Variant> r;
  // Success doesn't promise a result: Toy leaves r untouched here, so a caller must test it before
  // dereferencing.
  ASSERT_EQ(com::DispatchCall(toy, ctx, L"keep", com::DISPATCH_METHOD, {Variant(1)}, r), com::S_OK);
  EXPECT_FALSE(r.has_value());
  // Toy answers S_OK for Feed whatever the context, so the denial can only come from DispatchCall
  // applying the member's CallerRule.
  ctx.privileged = false;
  EXPECT_EQ(com::DispatchCall(toy, ctx, L"Feed", com::DISPATCH_METHOD, {}, r), com::E_ACCESSDENIED);
  ctx.privileged = true;
  EXPECT_EQ(com::DispatchCall(toy, ctx, L"Feed", com::DISPATCH_METHOD, {}, r), com::S_OK);
}

}  // namespace
