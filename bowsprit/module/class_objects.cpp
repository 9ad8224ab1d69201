#include "bowsprit/module/class_objects.h"

#include <memory>

#include "bowsprit/module/class_table.h"
#include "bowsprit/module/test.h"
#include "bowsprit/objects/binding.h"
#include "bowsprit/objects/certificate_helper.h"
#include "bowsprit/objects/client_object.h"
#include "bowsprit/objects/folder.h"
#include "bowsprit/objects/group.h"
#include "bowsprit/objects/group_user.h"
#include "bowsprit/objects/ip_rules.h"
#include "bowsprit/objects/quota.h"
#include "bowsprit/objects/server.h"
#include "bowsprit/objects/server_lists.h"
#include "bowsprit/objects/server_scripts.h"
#include "bowsprit/objects/server_settings.h"
#include "bowsprit/objects/user.h"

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

// The class object of a class: a new object per creation (the server keeps a singleton's first).
com::ClassFactory FactoryOf(const com::ClassInfo* cls, com::Server& server) {
  if (cls->name == L"CTest") return [] { return std::make_shared<CTest>(); };
  if (cls->name == L"CClient") {
    // The server object hands out the same object, so both reach it through one instance.
    CClient::DeclareClass(*cls);
    return [] { return CClient::Instance(); };
  }
  if (cls->name == L"CCertificateHelper") return [cls] { return std::make_shared<CCertificateHelper>(*cls); };
  if (cls->name == L"CServer") return [cls, &server] { return std::make_shared<CServer>(*cls, &server); };
  if (cls->name == L"CFolder") return [cls] { return std::make_shared<CFolder>(*cls); };
  if (cls->name == L"CQuota") return [cls] { return std::make_shared<CQuota>(*cls); };
  if (cls->name == L"CRatio") return [cls] { return std::make_shared<CRatio>(*cls); };
  if (cls->name == L"CUserIPRules") return [cls] { return std::make_shared<CUserIPRules>(*cls); };
  if (cls->name == L"CGroupIPRules") return [cls] { return std::make_shared<CGroupIPRules>(*cls); };
  if (cls->name == L"CServerSettings") return [cls] { return std::make_shared<CServerSettings>(*cls); };
  if (cls->name == L"CServerExclusions") return [cls] { return std::make_shared<CServerExclusions>(*cls); };
  if (cls->name == L"CServerRestrictions") return [cls] { return std::make_shared<CServerRestrictions>(*cls); };
  if (cls->name == L"CServerInterfaces") return [cls] { return std::make_shared<CServerInterfaces>(*cls); };
  if (cls->name == L"CServerScripts") return [cls] { return std::make_shared<CServerScripts>(*cls); };
  if (cls->name == L"CUser") return [cls] { return std::make_shared<CUser>(*cls); };
  if (cls->name == L"CGroup") return [cls] { return std::make_shared<CGroup>(*cls); };
  if (cls->name == L"CGroupUser") return [cls] { return std::make_shared<CGroupUser>(*cls); };
  return [cls] { return std::make_shared<CMemberlessObject>(*cls); };
}

}  // namespace

void RegisterClassObjects(com::Server& server) {
  for (const auto& info : ClassTable().Classes()) {
    const com::ClassInfo* cls = info.get();
    com::ClassFactory factory = FactoryOf(cls, server);
    server.RegisterClassObject(cls->clsid, factory);
    // Owners make the objects they hand out through the same class objects.
    if (cls->factory == com::FactoryKind::Ordinary) RegisterInProcessClass(cls->clsid, factory);
  }
}

}  // namespace bowsprit
