/*
 * Checks that the test object's text survives calls made through the dispatcher by name and by
 * DISPID, and that chosen classes carry the expected CLSID, factory kind and source interface. The
 * first test runs one object through a fixed sequence, so later gets expect the text left by
 * earlier puts. The second looks entries up by ProgID and by CLSID and compares the two answers.
 */
#include <gtest/gtest.h>

#include "bowsprit/module/class_table.h"
#include "bowsprit/module/test.h"

namespace com = platform::com;

namespace {

TEST(BowspritClassTable, TestObjectKeepsItsText) {
  bowsprit::CTest test;
  com::CallContext ctx;
  std::optional<com::Variant> result;
  ASSERT_EQ(com::DispatchCall(test, ctx, L"helloworld", com::DISPATCH_PROPERTYGET, {}, result), com::S_OK);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Type(), com::VT_BSTR);
  EXPECT_EQ(result->ToString(), L"BLAH BLAH HELLO WORLD");

  // Emptied first, so that the check after the put shows that a put writes no result of its own.
  result.reset();
  ASSERT_EQ(com::DispatchCall(test, ctx, 1, com::DISPATCH_PROPERTYPUT, {com::Variant(L"changed")}, result), com::S_OK);
  EXPECT_FALSE(result);
  // The get hands out a copy: changing it leaves the object's text alone.
  ASSERT_EQ(com::DispatchCall(test, ctx, 1, com::DISPATCH_PROPERTYGET, {}, result), com::S_OK);
  result = com::Variant(L"scribbled");
  ASSERT_EQ(com::DispatchCall(test, ctx, L"HelloWorld", com::DISPATCH_PROPERTYGET, {}, result), com::S_OK);
  EXPECT_EQ(result->ToString(), L"changed");
  // A number put is a text.
  ASSERT_EQ(com::DispatchCall(test, ctx, L"HelloWorld", com::DISPATCH_PROPERTYPUT, {com::Variant(42)}, result),
            com::S_OK);
  ASSERT_EQ(com::DispatchCall(test, ctx, L"HelloWorld", com::DISPATCH_PROPERTYGET, {}, result), com::S_OK);
  EXPECT_EQ(result->ToString(), L"42");

  // An unknown name fails in the name lookup, while an unknown DISPID, or a known name called as a
  // method, fails in the member lookup; the two error codes differ.
  EXPECT_EQ(com::DispatchCall(test, ctx, L"Goodbye", com::DISPATCH_PROPERTYGET, {}, result), com::DISP_E_UNKNOWNNAME);
  EXPECT_EQ(com::DispatchCall(test, ctx, 2, com::DISPATCH_PROPERTYGET, {}, result), com::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(com::DispatchCall(test, ctx, L"HelloWorld", com::DISPATCH_METHOD, {}, result), com::DISP_E_MEMBERNOTFOUND);
}

TEST(BowspritClassTable, ClassTableFactoriesAndEvents) {
  const auto& table = bowsprit::ClassTable();
  EXPECT_EQ(table.Classes().size(), 17u);
  // The ProgIDs mix plain, versioned (".1") and lower-case forms, since all of them must find
  // their class.
  struct Case {
    const wchar_t* progId;
    const wchar_t* clsid;
    com::FactoryKind factory;
    const wchar_t* sourceIid;
  } cases[] = {
      {L"Bowsprit.Server", L"{BA637BA2-B00A-461C-B312-CE060053DFD9}", com::FactoryKind::Singleton,
       L"{33D88C31-B32E-4224-9A14-688BA40FD184}"},
      {L"Bowsprit.Client.1", L"{0F752028-94DD-4D8F-B074-EAF638E0850C}", com::FactoryKind::Singleton, L""},
      {L"bowsprit.test", L"{7BE0C021-9409-4C45-8F3D-6A003CE993B9}", com::FactoryKind::Singleton, L""},
      {L"Bowsprit.User", L"{B106AFFE-CBEA-40DD-814A-69FDFBA08846}", com::FactoryKind::Ordinary,
       L"{AE8D9C7B-23BE-4E7B-8972-93FB145E3EF3}"},
      {L"Bowsprit.Folder", L"{09338642-F7A7-4C20-BD1D-0CB038644E97}", com::FactoryKind::Ordinary, L""},
  };
  for (const auto& c : cases) {
    const com::ClassInfo* info = table.ByProgId(c.progId);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->clsid, c.clsid);
    EXPECT_EQ(info->factory, c.factory);
    EXPECT_EQ(info->sourceIid, c.sourceIid);
    // Compares pointers, not contents: both lookups must lead to the same table entry.
    EXPECT_EQ(table.ByClsid(c.clsid), info);
  }
  // The CLSID is in lower case here to show that its case does not matter.
  EXPECT_EQ(bowsprit::RegistrationOf(L"{b106affe-cbea-40dd-814a-69fdfba08846}").threadingModel, L"both");
  EXPECT_EQ(bowsprit::RegistrationOf(L"{7BE0C021-9409-4C45-8F3D-6A003CE993B9}").friendlyName, L"CTest Object");
}

}  // namespace
