/*
 * Runs the quota and ratio objects through the same tests, with kCases supplying class, table,
 * binding property and columns. Load inserts a row and loads the matching record; putting the
 * record's internal ID into a created object binds the two. Puts then change the record,
 * UpdateDatabase writes it out and Cell reads the table. After the record is destroyed, reads give
 * zero or false and puts are dropped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "bowsprit/data/database_quota.h"
#include "bowsprit/objects/tests/binding_fixture.h"

namespace bowsprit {
namespace {

namespace com = platform::com;
using com::Variant;

// IQuota's and IRatio's column properties as published: member, DISPID, boolean (else long),
// column.
struct Column {
  const wchar_t* member;
  com::DISPID dispid;
  // Decides the expected result type, the preset and which round trip is run.
  bool boolean;
  const wchar_t* column;
};
// The second entry here and in kRatio has to be a long column: Load seeds columns[1] with 7, and
// the last test reads that value back.
const Column kQuota[] = {
    {L"Enable", 1, true, L"ENABLE_QUOTA"},
    {L"Type", 2, false, L"QUOTA_TYPE"},
    {L"CurrentQuota", 3, false, L"CURRENT_QUOTA"},
    {L"MaximumQuota", 4, false, L"MAX_QUOTA"},
    {L"ShowQuotaUpdates", 6, true, L"SHOW_QUOTA_UPDATES"},
};
const Column kRatio[] = {
    {L"Enable", 1, true, L"ENABLE_RATIO"},           {L"Credits", 2, false, L"RATIO_CREDIT"},
    {L"DownloadRatio", 3, false, L"DOWNLOAD_RATIO"}, {L"UploadRatio", 4, false, L"UPLOAD_RATIO"},
    {L"Type", 5, false, L"RATIO_CREDIT_TYPE"},
};

// The columns are held as a pointer and a length, so one loop can walk either array.
struct Case {
  const wchar_t* progId;
  const wchar_t* table;
  const wchar_t* binding;
  com::DISPID bindingDispid;
  const Column* columns;
  std::size_t count;
};
const Case kCases[] = {
    {L"Bowsprit.Quota", L"QUOTAS", L"InternalQuotaID", 5, kQuota, std::size(kQuota)},
    {L"Bowsprit.Ratio", L"RATIOS", L"InternalRatioID", 6, kRatio, std::size(kRatio)},
};

class QuotaRatioObjectTest : public testing::BindingTest {
 protected:
  // A row of the table and its record, loaded as an owner loads it.
  struct Loaded {
    // Just one of the two owners is filled, depending on the table. The record pointer refers to
    // the same object through its base class and owns nothing.
    std::unique_ptr<CDatabaseQuota> quota;
    std::unique_ptr<CDatabaseRatio> ratio;
    CDatabaseRowRecord* record = nullptr;
    void reset() {
      quota.reset();
      ratio.reset();
      // Cleared along with the owners, so that it is not left pointing at a destroyed record.
      record = nullptr;
    }
  };
  Loaded Load(const Case& c, std::int32_t& id) {
    platform::db::Connection conn = Open();
    bowsprit::Run(
        conn, (std::wstring(L"INSERT INTO ") + c.table + L" (" + c.columns[1].column + L") VALUES (7)").c_str(), {});
    // Read before Close, from the connection that made the insert. The caller needs the number for
    // Cell.
    id = GetLastIdentity(&conn).ToInt32();
    conn.Close();
    Loaded loaded;
    // Wrapped in a wstring to compare the characters; two wchar_t pointers would be compared by
    // address.
    if (std::wstring(c.table) == L"QUOTAS") {
      loaded.quota = std::make_unique<CDatabaseQuota>();
      loaded.record = loaded.quota.get();
    } else {
      loaded.ratio = std::make_unique<CDatabaseRatio>();
      loaded.record = loaded.ratio.get();
    }
    loaded.record->SetConnection(Open());
    EXPECT_TRUE(loaded.record->LoadDatabase(id));
    // The record pointer stays valid in the caller, because moving a unique_ptr leaves the object
    // it owns where it is.
    return loaded;
  }
  Variant Cell(const Case& c, const wchar_t* column, std::int32_t id) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM " + c.table + L" WHERE ID = ?").c_str(),
                  {Variant::I4(id)});
  }
};

TEST_F(QuotaRatioObjectTest, TheInterfacesAreAsPublished) {
  for (const Case& c : kCases) {
    const com::ClassInfo& info = *ClassTable().ByProgId(c.progId);
    for (std::size_t i = 0; i < c.count; ++i) {
      const com::MemberInfo* get = info.Find(c.columns[i].member, com::DISPATCH_PROPERTYGET);
      ASSERT_NE(get, nullptr);
      EXPECT_EQ(get->dispid, c.columns[i].dispid);
      EXPECT_EQ(get->result, c.columns[i].boolean ? com::VT_BOOL : com::VT_I4);
      EXPECT_NE(info.Find(c.columns[i].member, com::DISPATCH_PROPERTYPUT), nullptr);
    }
    // The binding property is not among the columns, so its DISPID is checked on its own.
    EXPECT_EQ(info.Find(c.binding, com::DISPATCH_PROPERTYPUT)->dispid, c.bindingDispid);
  }
}

TEST_F(QuotaRatioObjectTest, EachPropertyReadsAndWritesItsColumn) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.progId));
    std::int32_t id = 0;
    Loaded loaded = Load(c, id);
    CDatabaseRowRecord* record = loaded.record;
    auto object = Create(c.progId);
    // Needed before any column is touched; an unbound object would drop the puts.
    Put(*object, c.binding, Variant(record->GetInternalID()));
    EXPECT_EQ(Get(*object, c.binding), Variant(record->GetInternalID()));
    for (std::size_t i = 0; i < c.count; ++i) {
      const Column& col = c.columns[i];
      SCOPED_TRACE(platform::text::ToUtf8(col.member));
      if (col.boolean) {
        ExpectOnlyVariantTrueStored(
            *object, col.member, [&] { EXPECT_TRUE(record->UpdateDatabase()); },
            [&] { return Cell(c, col.column, id); });
      } else {
        // Stored as given, negative values included.
        const std::int32_t value = -100 - col.dispid;
        // The value depends on the DISPID, so CurrentQuota with DISPID 3 stores -103, and two
        // properties sharing a column by mistake would be noticed.
        Put(*object, col.member, Variant::I4(value));
        ASSERT_TRUE(record->UpdateDatabase());
        EXPECT_EQ(Cell(c, col.column, id).ToInt32(), value);
        EXPECT_EQ(Get(*object, col.member), Variant::I4(value));
      }
    }
  }
}

TEST_F(QuotaRatioObjectTest, WithoutItsRecordAnObjectReadsZeroAndIgnoresPuts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.progId));
    std::int32_t id = 0;
    Loaded loaded = Load(c, id);
    CDatabaseRowRecord* record = loaded.record;
    auto never = Create(c.progId);
    auto bound = Create(c.progId);
    Put(*bound, c.binding, Variant(record->GetInternalID()));
    // Shows that the binding worked, so the zeros read after the reset come from losing the
    // record.
    EXPECT_EQ(Get(*bound, c.columns[1].member), Variant::I4(7));
    loaded.reset();
    for (auto* object : {never.get(), bound.get()}) {
      for (std::size_t i = 0; i < c.count; ++i) {
        const Column& col = c.columns[i];
        const Variant preset = col.boolean ? Variant(false) : Variant::I4(0);
        EXPECT_EQ(Get(*object, col.member), preset);
        // -1 and 99 both differ from the presets, so a put that got through would show in the next
        // read.
        Put(*object, col.member, col.boolean ? Variant::RawBool(-1) : Variant::I4(99));
        EXPECT_EQ(Get(*object, col.member), preset);
      }
    }
    // The row keeps its seeded 7: destroying the record and the dropped puts wrote nothing.
    EXPECT_EQ(Cell(c, c.columns[1].column, id).ToInt32(), 7);
  }
}

}  // namespace
}  // namespace bowsprit
