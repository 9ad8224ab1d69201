/*
 * Builds, from one static list of rows, the type table that the server and registration share and
 * a map of registration names keyed by CLSID. Both are made together on first use by Built and are
 * not changed afterwards. MembersOf and EventsOf fill in each class's members and events by its
 * name, mostly from lists declared beside the class's own code. ClassTable and RegistrationOf are
 * the two ways in.
 */
#include "bowsprit/module/class_table.h"

#include <map>
#include <stdexcept>
#include <vector>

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
#include "platform/text/case.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// One class as written by hand. The name is bare, since Built derives the class name and both
// ProgIDs from it; an empty sourceIid means the class has no source interface.
struct Row {
  const wchar_t* name;
  const wchar_t* clsid;
  const wchar_t* iid;
  const wchar_t* sourceIid;
  com::FactoryKind factory;
  const wchar_t* threadingModel;
};

constexpr com::FactoryKind kOrdinary = com::FactoryKind::Ordinary;
constexpr com::FactoryKind kSingleton = com::FactoryKind::Singleton;

// CLSIDs given as named constants come from the included headers, so a change there also changes
// what is registered. Client, Server and Test are the singletons; RegisterClassObjects offers only
// the ordinary classes for creation in process.
const Row kRows[] = {
    {L"CertificateHelper", L"{4BFD2426-B0AD-4AF5-8559-8F235E82262A}", L"{8A042A5E-9400-4D01-B7CA-A3ED3114800A}", L"",
     kOrdinary, L"apartment"},
    {L"Client", L"{0F752028-94DD-4D8F-B074-EAF638E0850C}", L"{E501F374-B786-4DC9-8A10-BB829FE02CEF}", L"", kSingleton,
     L"apartment"},
    {L"User", L"{B106AFFE-CBEA-40DD-814A-69FDFBA08846}", L"{7F2DA860-B95C-4727-893F-11CA981A0234}",
     L"{AE8D9C7B-23BE-4E7B-8972-93FB145E3EF3}", kOrdinary, L"both"},
    {L"Folder", kFolderClsid, L"{446E25A2-59A3-497D-B4A3-524537E1FC1F}", L"", kOrdinary, L"apartment"},
    {L"Group", L"{3C10A8A3-15DA-44A2-A260-E484A0CF440D}", L"{5917B23D-6224-4BE4-803F-60EB30069C2A}", L"", kOrdinary,
     L"apartment"},
    {L"Ratio", kRatioClsid, L"{DD36886D-323C-4B2B-A726-EB8AE27090E2}", L"", kOrdinary, L"apartment"},
    {L"Quota", kQuotaClsid, L"{C9B2D403-32FF-4E44-92E6-42F28C4D4FA3}", L"", kOrdinary, L"apartment"},
    {L"GroupIPRules", kGroupIPRulesClsid, L"{23F51BEB-9573-4FB8-A9AE-043EFF314342}", L"", kOrdinary, L"apartment"},
    {L"GroupUser", L"{0FBD28FF-4695-4589-8747-3CCC0C089D5E}", L"{187CFD30-3C33-40DD-955C-39AF83D2F869}", L"", kOrdinary,
     L"apartment"},
    {L"Server", L"{BA637BA2-B00A-461C-B312-CE060053DFD9}", L"{5CCE1E7F-C385-48C3-9ECA-005150B4E6AB}",
     L"{33D88C31-B32E-4224-9A14-688BA40FD184}", kSingleton, L"apartment"},
    {L"ServerExclusions", kServerExclusionsClsid, L"{600375A4-3510-4788-9A39-500BEF5A3321}", L"", kOrdinary,
     L"apartment"},
    {L"ServerInterfaces", kServerInterfacesClsid, L"{08BDFD3D-4F8D-4380-B37A-1CA4E25E69A5}", L"", kOrdinary,
     L"apartment"},
    {L"ServerRestrictions", kServerRestrictionsClsid, L"{5EB4105D-6426-4BAF-9D39-26899B2FB1C6}", L"", kOrdinary,
     L"apartment"},
    {L"ServerScripts", L"{246ED43B-E829-4DAC-B229-B4FF02B4AB86}", L"{CA0C8A2F-C9CD-4635-99F5-AA5C2715C25A}", L"",
     kOrdinary, L"apartment"},
    {L"ServerSettings", L"{59941FD7-8D3A-444E-BFB2-BF225F05B568}", L"{8E266B3B-91AB-4AE3-A835-4599533CEBA3}", L"",
     kOrdinary, L"apartment"},
    {L"Test", L"{7BE0C021-9409-4C45-8F3D-6A003CE993B9}", L"{B836D31A-9B9E-412A-BF97-178447C9D16D}", L"", kSingleton,
     L"apartment"},
    {L"UserIPRules", kUserIPRulesClsid, L"{1B91E3E0-2F98-40E9-95EC-64F960F611FE}", L"", kOrdinary, L"apartment"},
};

// The members of a class that has them so far.
std::vector<com::MemberInfo> MembersOf(const std::wstring& name) {
  // Names are compared with the leading "C" that Built has put on. The two entries are one
  // property under dispatch id 1: the get takes nothing and returns a string, the put takes one
  // string and returns nothing.
  if (name == L"CTest")
    return {
        {L"HelloWorld", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_BSTR, com::CallerRule::Anyone},
        {L"HelloWorld", 1, com::DISPATCH_PROPERTYPUT, {com::VT_BSTR}, com::VT_EMPTY, com::CallerRule::Anyone},
    };
  if (name == L"CFolder") return CFolder::Members();
  if (name == L"CQuota") return CQuota::Members();
  if (name == L"CRatio") return CRatio::Members();
  // The user's and the group's rules share one member list, so a change to it shows in both
  // classes.
  if (name == L"CUserIPRules" || name == L"CGroupIPRules") return CIPRules::Members();
  if (name == L"CServerSettings") return CServerSettings::Members();
  if (name == L"CServerExclusions") return CServerExclusions::Members();
  if (name == L"CServerRestrictions") return CServerRestrictions::Members();
  if (name == L"CServerInterfaces") return CServerInterfaces::Members();
  if (name == L"CServerScripts") return CServerScripts::Members();
  if (name == L"CServer") return ServerMembers();
  if (name == L"CClient") return ClientMembers();
  if (name == L"CCertificateHelper") return CertificateHelperMembers();
  if (name == L"CUser") return UserMembers();
  if (name == L"CGroup") return GroupMembers();
  if (name == L"CGroupUser") return GroupUserMembers();
  // A name without a branch is no error: the class stays in the table with an empty member list. A
  // new row therefore needs its branch here, and one in FactoryOf, or its objects answer every
  // call with member not found.
  return {};
}

// The members of a class's source interface.
std::vector<com::MemberInfo> EventsOf(const std::wstring& name) {
  if (name == L"CServer") return ServerEvents();
  return {};
}

// Both parts are filled from the same rows, so a CLSID taken from the table has its registration
// entry too.
struct Tables {
  com::TypeTable table;
  std::map<std::wstring, ClassRegistration> registrations;  // by upper-case CLSID
};

const Tables& Built() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // lasts until the program exits. The class factories rely on that, as they keep plain pointers
  // to the table's ClassInfo entries.
  static const Tables tables = [] {
    Tables t;
    for (const Row& r : kRows) {
      com::ClassInfo info;
      info.name = std::wstring(L"C") + r.name;
      info.clsid = r.clsid;
      // The row "Test" becomes class CTest with the version-independent ProgID Bowsprit.Test and
      // the ProgID Bowsprit.Test.1.
      info.versionIndependentProgId = std::wstring(L"Bowsprit.") + r.name;
      info.progId = info.versionIndependentProgId + L".1";
      info.iid = r.iid;
      info.sourceIid = r.sourceIid;
      info.factory = r.factory;
      info.members = MembersOf(info.name);
      info.events = EventsOf(info.name);
      // This must come before Add, which is given info by move and may leave its strings empty.
      // The assignment replaces an earlier entry, so two rows with the same CLSID would keep only
      // the later names.
      t.registrations[platform::text::ToUpper(info.clsid)] =
          ClassRegistration{info.clsid, info.name + L" Object", r.threadingModel};
      t.table.Add(std::move(info));
    }
    return t;
  }();
  return tables;
}

}  // namespace

const com::TypeTable& ClassTable() { return Built().table; }

const ClassRegistration& RegistrationOf(const std::wstring& clsid) {
  const auto& regs = Built().registrations;
  // The key is upper-cased just as it was when stored, so the case of the CLSID does not matter,
  // but its braces do. A CLSID outside the table throws.
  auto it = regs.find(platform::text::ToUpper(clsid));
  if (it == regs.end()) throw std::out_of_range("not a Bowsprit class");
  return it->second;
}

}  // namespace bowsprit
