/*
 * Compares the automation interfaces in the class table with shapes written out here, without
 * creating an object or opening a database. The first test looks at each interface as a whole:
 * number of entries, repeats and order. The second looks up single methods and binding properties
 * by name and compares DISPID, argument count and result type. Early-bound COM clients keep the
 * DISPIDs they were built with, so a renumbered member would break them even if its name stayed
 * the same.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "bowsprit/module/class_table.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace com = platform::com;

// The entries of each interface as published (a property's get and put counting as two).
TEST(ObjectMembersTest, EachInterfaceHasItsPublishedEntriesInDispidOrder) {
  // Bowsprit.Quota, for example, has five column properties and its binding text, each with a get
  // and a put, which makes 12. Bowsprit.Folder has 16 writable and 3 read-only columns, a binding
  // text and 3 methods: 32 + 3 + 2 + 3 = 40.
  const std::pair<const wchar_t*, std::size_t> kCounts[] = {
      {L"Bowsprit.Folder", 40},          {L"Bowsprit.Ratio", 12},
      {L"Bowsprit.Quota", 12},           {L"Bowsprit.GroupIPRules", 11},
      {L"Bowsprit.UserIPRules", 11},     {L"Bowsprit.ServerExclusions", 9},
      {L"Bowsprit.ServerInterfaces", 6}, {L"Bowsprit.ServerRestrictions", 9},
      {L"Bowsprit.ServerScripts", 9},    {L"Bowsprit.ServerSettings", 157},
  };
  for (const auto& [progId, count] : kCounts) {
    SCOPED_TRACE(platform::text::ToUtf8(progId));
    const com::ClassInfo& info = *ClassTable().ByProgId(progId);
    EXPECT_EQ(info.members.size(), count);
    // Keyed by DISPID and kind together, because a property's get and put share a DISPID. Only a
    // repeat of both is an error.
    std::set<std::pair<com::DISPID, int>> seen;
    for (std::size_t i = 0; i < info.members.size(); ++i) {
      const com::MemberInfo& m = info.members[i];
      EXPECT_TRUE(seen.insert({m.dispid, m.kind}).second) << platform::text::ToUtf8(m.name);
      if (i > 0) {
        // Equal neighbours are allowed for the same reason: a get and a put stand side by side
        // under one number.
        EXPECT_LE(info.members[i - 1].dispid, m.dispid);
      }
    }
  }
}

// The methods of the list, scripts and server settings interfaces as published: class, member,
// DISPID, argument count, result.
struct Method {
  const wchar_t* progId;
  const wchar_t* name;
  com::DISPID dispid;
  std::size_t args;
  // VT_EMPTY stands for a method without a result, VT_DISPATCH for one that returns another
  // object.
  com::VarType result;
};
// Holds methods only, so DISPIDs taken by properties are missing: 1 for exclusions and
// restrictions, 2 for interfaces. Of the 157 entries of the settings class only these methods are
// checked by name; the rest are covered by the count and order test.
const Method kMethods[] = {
    {L"Bowsprit.ServerExclusions", L"GetExclusionsIDList", 2, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerExclusions", L"SetHostIPMask", 3, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerExclusions", L"GetHostIPMask", 4, 1, com::VT_BSTR},
    {L"Bowsprit.ServerExclusions", L"GetExclusionType", 5, 1, com::VT_I4},
    {L"Bowsprit.ServerExclusions", L"SetExclusionType", 6, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerExclusions", L"AddEntry", 7, 2, com::VT_BSTR},
    {L"Bowsprit.ServerExclusions", L"RemoveEntry", 8, 1, com::VT_BOOL},
    {L"Bowsprit.ServerRestrictions", L"GetRestrictionsIDList", 2, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerRestrictions", L"SetHostIPMask", 3, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerRestrictions", L"GetHostIPMask", 4, 1, com::VT_BSTR},
    {L"Bowsprit.ServerRestrictions", L"GetRestrictionType", 5, 1, com::VT_I4},
    {L"Bowsprit.ServerRestrictions", L"SetRestrictionType", 6, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerRestrictions", L"AddEntry", 7, 2, com::VT_BSTR},
    {L"Bowsprit.ServerRestrictions", L"RemoveEntry", 8, 1, com::VT_BOOL},
    {L"Bowsprit.ServerInterfaces", L"GetInterfaceList", 1, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerInterfaces", L"EnableInterface", 3, 1, com::VT_EMPTY},
    {L"Bowsprit.ServerInterfaces", L"DisableInterface", 4, 1, com::VT_EMPTY},
    {L"Bowsprit.ServerInterfaces", L"IsInterfaceEnabled", 5, 1, com::VT_BOOL},
    {L"Bowsprit.ServerScripts", L"GetScriptsIDList", 1, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerScripts", L"GetScriptName", 2, 1, com::VT_BSTR},
    {L"Bowsprit.ServerScripts", L"GetScriptFileName", 3, 1, com::VT_BSTR},
    {L"Bowsprit.ServerScripts", L"GetScriptType", 4, 1, com::VT_I4},
    {L"Bowsprit.ServerScripts", L"GetStartType", 5, 1, com::VT_I4},
    {L"Bowsprit.ServerScripts", L"SetStartType", 6, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerScripts", L"GetEnableStatus", 7, 1, com::VT_BOOL},
    {L"Bowsprit.ServerScripts", L"SetEnableStatus", 8, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerScripts", L"SaveChanges", 9, 0, com::VT_EMPTY},
    {L"Bowsprit.ServerSettings", L"Open", 2, 2, com::VT_BOOL},
    {L"Bowsprit.ServerSettings", L"Save", 3, 0, com::VT_BOOL},
    {L"Bowsprit.ServerSettings", L"AllowLoginTime", 68, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerSettings", L"DenyLoginTime", 69, 2, com::VT_EMPTY},
    {L"Bowsprit.ServerSettings", L"LoginTimeStatus", 70, 2, com::VT_BOOL},
    {L"Bowsprit.ServerSettings", L"GetAllInterfaces", 73, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerSettings", L"GetSelectedInterfaces", 74, 0, com::VT_VARIANT},
    {L"Bowsprit.ServerSettings", L"GetInterfacesObject", 75, 0, com::VT_DISPATCH},
    {L"Bowsprit.ServerSettings", L"GetRestrictionsObject", 76, 0, com::VT_DISPATCH},
    {L"Bowsprit.ServerSettings", L"GetExclusionsObject", 77, 0, com::VT_DISPATCH},
};

TEST(ObjectMembersTest, MethodsHaveTheirPublishedDispidsAndShapes) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(platform::text::ToUtf8(std::wstring(m.progId) + L"." + m.name));
    // The kind is part of the lookup, so a property of the same name would not satisfy it.
    const com::MemberInfo* info = ClassTable().ByProgId(m.progId)->Find(m.name, com::DISPATCH_METHOD);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dispid, m.dispid);
    // Only the number of arguments is compared, not their types.
    EXPECT_EQ(info->args.size(), m.args);
    EXPECT_EQ(info->result, m.result);
  }
  // The binding texts: BSTR properties.
  const std::pair<const wchar_t*, com::DISPID> kBindings[] = {
      {L"Bowsprit.ServerExclusions", 1}, {L"Bowsprit.ServerRestrictions", 1}, {L"Bowsprit.ServerInterfaces", 2}};
  for (const auto& [progId, dispid] : kBindings) {
    const com::ClassInfo& info = *ClassTable().ByProgId(progId);
    // DISPID 2 occurs only for the interfaces class, whose binding property also has its own name,
    // so the number is enough to choose the name.
    const wchar_t* name = dispid == 2 ? L"InternalInterfacesID" : L"InternalID";
    // The put is what binds an object; the DISPID is then read from the get entry.
    ASSERT_NE(info.Find(name, com::DISPATCH_PROPERTYPUT), nullptr);
    EXPECT_EQ(info.Find(name, com::DISPATCH_PROPERTYGET)->dispid, dispid);
  }
}

}  // namespace
}  // namespace bowsprit
