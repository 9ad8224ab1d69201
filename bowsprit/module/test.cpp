/*
 * Serves one text property under DISPID 1: a get answers the stored text, a put replaces it with
 * its first argument turned to text, and other DISPIDs are refused before the text is touched.
 */
#include "bowsprit/module/test.h"

#include "bowsprit/module/class_table.h"

namespace bowsprit {

namespace com = platform::com;

CTest::CTest() : com::Object(*ClassTable().ByProgId(L"Bowsprit.Test")), m_helloWorld(L"BLAH BLAH HELLO WORLD") {}

com::HRESULT CTest::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                           std::optional<com::Variant>& result) {
  if (member.dispid != 1) return com::DISP_E_MEMBERNOTFOUND;
  if (member.kind == com::DISPATCH_PROPERTYGET) {
    result = com::Variant(m_helloWorld);
    return com::S_OK;
  }
  m_helloWorld = args.at(0).ToString();
  return com::S_OK;
}

}  // namespace bowsprit
