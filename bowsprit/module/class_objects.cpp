#include "bowsprit/module/class_objects.h"

#include <memory>

#include "bowsprit/module/class_table.h"
#include "bowsprit/module/test.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// An object of a class whose members are not served yet: it can be created (and refuses
// aggregation as its class does), and every call finds no member.
class CMemberlessObject : public com::Object {
 public:
  using com::Object::Object;
  com::HRESULT Invoke(const com::CallContext&, const com::MemberInfo&, com::VariantArray&,
                      std::optional<com::Variant>&) override {
    return com::DISP_E_MEMBERNOTFOUND;
  }
};

}  // namespace

void RegisterClassObjects(com::Server& server) {
  for (const auto& info : ClassTable().Classes()) {
    const com::ClassInfo* cls = info.get();
    if (cls->name == L"CTest") {
      server.RegisterClassObject(cls->clsid, [] { return std::make_shared<CTest>(); });
      continue;
    }
    server.RegisterClassObject(cls->clsid, [cls] { return std::make_shared<CMemberlessObject>(*cls); });
  }
}

}  // namespace bowsprit
