// Objects served as the module serves them (the class objects registered, in-process activation
// included) over a program folder with a database, and late-bound calls by member name.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bowsprit/data/tests/record_fixture.h"
#include "bowsprit/module/class_objects.h"
#include "bowsprit/module/class_table.h"
#include "bowsprit/objects/binding.h"
#include "platform/com/server.h"

namespace bowsprit::testing {

class BindingTest : public RecordTest {
 public:
  static std::shared_ptr<platform::com::Object> Create(const wchar_t* progId) {
    return CreateInProcess(ClassTable().ByProgId(progId)->clsid);
  }

 protected:
  void SetUp() override {
    RecordTest::SetUp();
    m_server = std::make_unique<platform::com::Server>(ClassTable(), platform::com::ServerOptions{});
    RegisterClassObjects(*m_server);
  }
  void TearDown() override {
    m_server.reset();
    RecordTest::TearDown();
  }

 public:
  // The result of a call (nullopt when the member left it unwritten); the call must succeed.
  static std::optional<platform::com::Variant> Call(platform::com::Object& object, const std::wstring& member,
                                                    platform::com::InvokeKind kind,
                                                    platform::com::VariantArray args = {}) {
    std::optional<platform::com::Variant> result;
    const platform::com::HRESULT hr =
        platform::com::DispatchCall(object, platform::com::CallContext{}, member, kind, std::move(args), result);
    EXPECT_EQ(hr, platform::com::S_OK) << platform::text::ToUtf8(member);
    return result;
  }
  static platform::com::Variant Get(platform::com::Object& object, const std::wstring& member) {
    return Call(object, member, platform::com::DISPATCH_PROPERTYGET).value_or(platform::com::Variant());
  }
  static void Put(platform::com::Object& object, const std::wstring& member, platform::com::Variant value) {
    Call(object, member, platform::com::DISPATCH_PROPERTYPUT, {std::move(value)});
  }
  static std::optional<platform::com::Variant> Method(platform::com::Object& object, const std::wstring& member,
                                                      platform::com::VariantArray args = {}) {
    return Call(object, member, platform::com::DISPATCH_METHOD, std::move(args));
  }

  // A VARIANT_BOOL property stores true only for VARIANT_TRUE: -1 and then 1 are put, each saved,
  // read back from its column and through the get.
  static void ExpectOnlyVariantTrueStored(platform::com::Object& object, const std::wstring& member,
                                          const std::function<void()>& save,
                                          const std::function<platform::com::Variant()>& cell) {
    Put(object, member, platform::com::Variant::RawBool(-1));
    save();
    EXPECT_TRUE(cell().ToBool());
    EXPECT_EQ(Get(object, member).RawInt(), -1);
    Put(object, member, platform::com::Variant::RawBool(1));
    save();
    EXPECT_FALSE(cell().ToBool());
    EXPECT_EQ(Get(object, member), platform::com::Variant(false));
  }

 protected:
  std::unique_ptr<platform::com::Server> m_server;
};

}  // namespace bowsprit::testing
