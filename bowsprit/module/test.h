#pragma once
// CTest: one text, shared by every client of the process (the class is a singleton), that lets an
// administrator see that the server answers.
#include <optional>
#include <string>

#include "platform/com/type_table.h"

namespace bowsprit {

class CTest : public platform::com::Object {
 public:
  CTest();
  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  std::wstring m_helloWorld;
};

}  // namespace bowsprit
