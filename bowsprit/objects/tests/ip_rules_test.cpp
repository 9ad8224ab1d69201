/*
 * Exercises the user and group IP rule objects, which share one interface and differ in table and
 * owner column. Load reads the owner's rows into a CDatabaseIPRules, and Bind puts that list's
 * internal ID into a fresh object. From then on the object's methods edit the list in memory,
 * addressing rules by ID strings, until one of the save methods writes it to the table. The list
 * must stay alive while the object is in use, otherwise the methods answer presets.
 */
#include <gtest/gtest.h>

#include <memory>

#include "bowsprit/data/database_ip_rules.h"
#include "bowsprit/objects/tests/binding_fixture.h"

namespace bowsprit {
namespace {

namespace com = platform::com;
using com::Variant;

// IUserIPRules and IGroupIPRules as published: member, DISPID, kind, arguments, result.
struct Member {
  const wchar_t* name;
  com::DISPID dispid;
  com::InvokeKind kind;
  std::vector<com::VarType> args;
  com::VarType result;
};
// The order matters, because the test compares entry by entry with the class table. InternalID
// takes two entries under one DISPID, the get before the put.
const Member kMembers[] = {
    {L"InternalID", 1, com::DISPATCH_PROPERTYGET, {}, com::VT_BSTR},
    {L"InternalID", 1, com::DISPATCH_PROPERTYPUT, {com::VT_BSTR}, com::VT_EMPTY},
    {L"SetHostIPMask", 2, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR}, com::VT_EMPTY},
    {L"GetHostIPMask", 3, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BSTR},
    {L"SetRuleType", 4, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_I4}, com::VT_EMPTY},
    {L"GetRuleType", 5, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_I4},
    {L"SetEnableStatus", 6, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BOOL}, com::VT_EMPTY},
    {L"GetEnableStatus", 7, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
    {L"AddIPRule", 8, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_I4, com::VT_BOOL}, com::VT_BSTR},
    {L"RemoveIPRule", 9, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
    {L"GetIPRulesList", 10, com::DISPATCH_METHOD, {}, com::VT_VARIANT},
};

// Ties a class to the list kind, table and owner column behind it, so that each test body can run
// unchanged for both.
struct Kind {
  const wchar_t* progId;
  CDatabaseIPRules::Kind kind;
  const wchar_t* table;
  const wchar_t* owner;
};
const Kind kKinds[] = {
    {L"Bowsprit.UserIPRules", CDatabaseIPRules::Kind::Account, L"ACCOUNTIPRULES", L"ACCOUNT_ID"},
    {L"Bowsprit.GroupIPRules", CDatabaseIPRules::Kind::Group, L"GROUPIPRULES", L"GROUP_ID"},
};

class IPRulesObjectTest : public testing::BindingTest {
 protected:
  // AddRow writes this owner and Load asks for it, so the two have to agree.
  static constexpr std::int32_t kOwner = 9;

  // Adds an enabled rule straight to the table. A list loaded earlier does not learn of it, so
  // call this before Load.
  void AddRow(const Kind& k, const wchar_t* mask, std::int32_t type) {
    Exec((std::wstring(L"INSERT INTO ") + k.table + L" (" + k.owner +
          L", HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (?, ?, ?, ?)")
             .c_str(),
         {Variant::I4(kOwner), Variant(mask), Variant::I4(type), Variant(true)});
  }
  // Each kind has its own load method. An owner without rows also has to load successfully, giving
  // an empty list; the preset test depends on that.
  std::unique_ptr<CDatabaseIPRules> Load(const Kind& k) {
    auto rules = std::make_unique<CDatabaseIPRules>(k.kind);
    rules->SetConnection(Open());
    EXPECT_TRUE(k.kind == CDatabaseIPRules::Kind::Group ? rules->LoadGroupIPRules(Variant::I4(kOwner))
                                                        : rules->LoadAccountRules(Variant::I4(kOwner)));
    return rules;
  }
  // Only the text passes to the object. The caller keeps ownership of the list and decides when it
  // goes away.
  std::shared_ptr<com::Object> Bind(const Kind& k, const CDatabaseIPRules& rules) {
    auto object = Create(k.progId);
    Put(*object, L"InternalID", Variant(rules.GetInternalID()));
    return object;
  }
  static std::vector<std::wstring> Ids(const std::optional<Variant>& list) {
    std::vector<std::wstring> ids;
    // value() throws when there is no list, so a missing list fails the test instead of passing
    // for an empty one.
    for (const Variant& v : list.value().Array()) ids.push_back(v.ToString());
    return ids;
  }
};

TEST_F(IPRulesObjectTest, TheInterfacesAreAsPublished) {
  for (const Kind& k : kKinds) {
    const com::ClassInfo& info = *ClassTable().ByProgId(k.progId);
    // Has to stop the test on a mismatch, since the loop uses the same index for kMembers.
    ASSERT_EQ(info.members.size(), std::size(kMembers));
    for (std::size_t i = 0; i < info.members.size(); ++i) {
      EXPECT_EQ(info.members[i].name, kMembers[i].name);
      EXPECT_EQ(info.members[i].dispid, kMembers[i].dispid);
      EXPECT_EQ(info.members[i].kind, kMembers[i].kind);
      EXPECT_EQ(info.members[i].args, kMembers[i].args);
      EXPECT_EQ(info.members[i].result, kMembers[i].result);
    }
  }
}

TEST_F(IPRulesObjectTest, RulesAreEditedInTheListTheTextNames) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(platform::text::ToUtf8(k.progId));
    AddRow(k, L"10.0.0.*", 1);
    auto rules = Load(k);
    auto object = Bind(k, *rules);
    const std::vector<std::wstring> loaded = Ids(Method(*object, L"GetIPRulesList"));
    ASSERT_EQ(loaded.size(), 1u);
    // Kept for the rest of the loop: the ID goes on naming the rule while its mask, type and
    // status change, and is tried again after a reload.
    const std::wstring first = loaded[0];
    EXPECT_EQ(Method(*object, L"GetHostIPMask", {Variant(first)}), Variant(L"10.0.0.*"));
    EXPECT_EQ(Method(*object, L"GetRuleType", {Variant(first)}), Variant::I4(1));
    EXPECT_EQ(Method(*object, L"GetEnableStatus", {Variant(first)}), Variant(true));
    // A missing rule answers -1, unlike a missing list.
    EXPECT_EQ(Method(*object, L"GetRuleType", {Variant(L"{none}")}), Variant::I4(-1));
    // The raw value 1 is not VARIANT_TRUE, which is -1, so it counts as false and switches the
    // enabled rule off.
    Method(*object, L"SetEnableStatus", {Variant(first), Variant::RawBool(1)});
    EXPECT_EQ(Method(*object, L"GetEnableStatus", {Variant(first)}), Variant(false));
    Method(*object, L"SetHostIPMask", {Variant(first), Variant(L"10.1.*")});
    Method(*object, L"SetRuleType", {Variant(first), Variant::I4(2)});

    const std::wstring added =
        Method(*object, L"AddIPRule", {Variant(L"192.168.1.1"), Variant::I4(3), Variant::RawBool(-1)})->ToString();
    EXPECT_FALSE(added.empty());
    std::vector<std::wstring> listed = Ids(Method(*object, L"GetIPRulesList"));
    EXPECT_EQ(listed.size(), 2u);
    // The returned ID is looked for anywhere in the list; no position is assumed for a new rule.
    EXPECT_NE(std::find(listed.begin(), listed.end(), added), listed.end());
    EXPECT_EQ(Method(*object, L"GetEnableStatus", {Variant(added)}), Variant(true));
    EXPECT_EQ(Method(*object, L"RemoveIPRule", {Variant(added)}), Variant(true));
    // The first call took the rule out, so the same ID now finds nothing.
    EXPECT_EQ(Method(*object, L"RemoveIPRule", {Variant(added)}), Variant(false));
    ASSERT_TRUE(k.kind == CDatabaseIPRules::Kind::Group ? rules->SaveGroupIPRules() : rules->SaveAccountRules());
    // The loaded rule has gone from 10.0.0.*, type 1, enabled to 10.1.*, type 2, disabled, and all
    // three changes must be in one row.
    EXPECT_EQ(Count((std::wstring(L"SELECT COUNT(*) FROM ") + k.table +
                     L" WHERE HOST_IP_MASK = '10.1.*' AND RESTRICTION_TYPE = 2 AND ENABLE = 0")
                        .c_str()),
              1);

    // Loaded again, the same rules have new IDs, and the old ones name nothing.
    auto again = Load(k);
    auto other = Bind(k, *again);
    const std::vector<std::wstring> reloaded = Ids(Method(*other, L"GetIPRulesList"));
    // One rule, not two: the one added and removed before the save left no row behind.
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_NE(reloaded[0], first);
    EXPECT_EQ(Method(*other, L"GetRuleType", {Variant(first)}), Variant::I4(-1));
    EXPECT_EQ(Method(*other, L"GetHostIPMask", {Variant(reloaded[0])}), Variant(L"10.1.*"));
    Exec((std::wstring(L"DELETE FROM ") + k.table).c_str());
  }
}

TEST_F(IPRulesObjectTest, WithoutItsListAnObjectAnswersPresets) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(platform::text::ToUtf8(k.progId));
    auto rules = Load(k);
    // Three objects without a list: one that was never given a text, one whose list is destroyed
    // below, and one given the text of a list of the other kind.
    auto never = Create(k.progId);
    auto released = Bind(k, *rules);
    // The other kind's registry does not hold this list.
    auto wrongKind =
        Create(k.kind == CDatabaseIPRules::Kind::Group ? L"Bowsprit.UserIPRules" : L"Bowsprit.GroupIPRules");
    Put(*wrongKind, L"InternalID", Variant(rules->GetInternalID()));
    // While the list exists, an empty one still answers an array, with no elements. After the
    // reset there is no value at all.
    EXPECT_EQ(Ids(Method(*released, L"GetIPRulesList")).size(), 0u);
    // Gives an ID that named a real rule, so the presets below cannot be put down to a made-up ID.
    const std::wstring id =
        Method(*released, L"AddIPRule", {Variant(L"1.2.3.4"), Variant::I4(1), Variant::RawBool(-1)})->ToString();
    rules.reset();
    for (auto* object : {never.get(), released.get(), wrongKind.get()}) {
      EXPECT_FALSE(Method(*object, L"GetIPRulesList").has_value());
      // 0 means that the list is missing; a list that lacks the rule answers -1.
      EXPECT_EQ(Method(*object, L"GetRuleType", {Variant(id)}), Variant::I4(0));
      EXPECT_EQ(Method(*object, L"GetHostIPMask", {Variant(id)}), Variant(L""));
      EXPECT_EQ(Method(*object, L"GetEnableStatus", {Variant(id)}), Variant(false));
      EXPECT_EQ(Method(*object, L"AddIPRule", {Variant(L"5.6.7.8"), Variant::I4(1), Variant::RawBool(-1)}),
                Variant(L""));
      EXPECT_EQ(Method(*object, L"RemoveIPRule", {Variant(id)}), Variant(false));
      EXPECT_FALSE(Method(*object, L"SetRuleType", {Variant(id), Variant::I4(2)}).has_value());
    }
  }
}

}  // namespace
}  // namespace bowsprit
