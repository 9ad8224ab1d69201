// The recordset text: its codec, the loading of schema tables, the refusals and the writing back
// of an administrator's changes, on a database made by the schema manager.
#include "keelson/admin/recordset_text.h"

#include <gtest/gtest.h>

#include <functional>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/schema/tests/schema_fixture.h"
#include "platform/db/db.h"

namespace {

namespace db = platform::db;
using keelson::schema::testing::SchemaTest;
using platform::com::Variant;

// Makes a date variant from its parts. A date that cannot be converted fails the test but still
// returns value 0, since ASSERT cannot be used in a function with a result.
Variant DateOf(int y, int mo, int d, int h, int mi, int s) {
  platform::com::DateParts p;
  p.year = y;
  p.month = mo;
  p.day = d;
  p.hour = h;
  p.minute = mi;
  p.second = s;
  platform::com::DATE v = 0;
  EXPECT_TRUE(platform::com::PartsToDate(p, v));
  return Variant::Date(v);
}

// The plain lines of a table before Base64, so that a test can compare them as readable text.
std::string Bytes(const CRecordsetTable& t) {
  const std::vector<uint8_t> b = t.ToBytes();
  return std::string(b.begin(), b.end());
}

// Reads plain lines without the Base64 step, which lets the malformed cases below be written as
// they look.
bool Read(const std::string& text, CRecordsetTable& out, std::wstring& error) {
  return out.FromBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), error);
}

// One column of every type the text carries, and a row holding a value (and one NULL) of each.
CRecordsetTable EveryType() {
  // types and values are parallel arrays: entry i of one belongs to entry i of the other, so a new
  // type needs its value at the same place.
  const int32_t types[] = {db::adTinyInt,  db::adUnsignedTinyInt, db::adSmallInt,    db::adUnsignedSmallInt,
                           db::adInteger,  db::adUnsignedInt,     db::adBigInt,      db::adUnsignedBigInt,
                           db::adBoolean,  db::adSingle,          db::adDouble,      db::adDate,
                           db::adDBDate,   db::adDBTime,          db::adDBTimeStamp, db::adBSTR,
                           db::adChar,     db::adWChar,           db::adVarChar,     db::adLongVarChar,
                           db::adVarWChar, db::adLongVarWChar};
  // The numbers lie far out in their ranges, and the unsigned 64-bit one is above the signed
  // maximum, so it travels as the same bits in an int64_t. 0.1 + 0.2 needs 17 significant digits
  // to come back exactly. The texts hold what the format itself uses: tab, line break, backslash
  // and the marks ~ for NULL and = for a value. The last one is empty and must not turn into NULL.
  const Variant values[] = {Variant::RawInteger(platform::com::VT_I1, -5),
                            Variant::UI1(250),
                            Variant::I2(-32000),
                            Variant::RawInteger(platform::com::VT_UI2, 65000),
                            Variant::I4(-2000000000),
                            Variant::RawInteger(platform::com::VT_UI4, 4000000000LL),
                            Variant::I8(-9000000000000000000LL),
                            Variant::RawInteger(platform::com::VT_UI8, static_cast<int64_t>(18000000000000000000ULL)),
                            Variant(true),
                            Variant::R4(1.5f),
                            Variant(0.1 + 0.2),
                            DateOf(2009, 3, 5, 23, 59, 58),
                            DateOf(1999, 12, 31, 0, 0, 0),
                            DateOf(1899, 12, 30, 13, 14, 15),
                            DateOf(2026, 12, 19, 1, 2, 3),
                            Variant(L"tab\there"),
                            Variant(L"line\r\nbreak"),
                            Variant(L"back\\slash"),
                            Variant(L"~ looks like null"),
                            Variant(L"= looks like a value"),
                            Variant(L"\u00fcml\u00e4ut \u4e2d\u6587"),
                            Variant(L"")};
  CRecordsetTable t;
  t.m_strTable = L"Sample";
  // The key must name one of the columns made below, which are called C0, C1 and so on; C4 is the
  // adInteger one.
  t.m_strKeyColumn = L"C4";
  std::vector<Variant> row, nulls;
  for (size_t i = 0; i < std::size(types); ++i) {
    t.m_columns.push_back({L"C" + std::to_wstring(i), types[i]});
    row.push_back(values[i]);
    nulls.push_back(Variant::Null());
  }
  // Adds an unchanged row, whose original values equal its current ones. The three rows after it
  // place values and NULLs differently: New has NULL originals, Modified has NULL current values,
  // and Deleted has values in both. Each type is thus read as a value and as NULL on either side.
  t.AddReadRow(row);
  CRecordsetRow added;
  added.status = CRecordsetRowStatus::New;
  added.current = row;
  added.original = nulls;
  t.m_rows.push_back(added);
  CRecordsetRow changed;
  changed.status = CRecordsetRowStatus::Modified;
  changed.current = nulls;
  changed.original = row;
  t.m_rows.push_back(changed);
  CRecordsetRow gone;
  gone.status = CRecordsetRowStatus::Deleted;
  gone.current = row;
  gone.original = row;
  t.m_rows.push_back(gone);
  return t;
}

TEST(RecordsetText, EveryTypeNullsStatusesAndOriginalValuesComeBack) {
  const CRecordsetTable t = EveryType();
  CRecordsetTable back;
  std::wstring error;
  // Must stop here on failure, because the loops below index into the rows and columns of back.
  ASSERT_TRUE(back.FromText(t.ToText(), error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(back.m_strTable, L"Sample");
  EXPECT_EQ(back.m_strKeyColumn, L"C4");
  EXPECT_EQ(back.m_columns, t.m_columns);
  ASSERT_EQ(back.m_rows.size(), t.m_rows.size());
  for (size_t r = 0; r < t.m_rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(back.m_rows[r].status, t.m_rows[r].status);
    for (size_t c = 0; c < t.m_columns.size(); ++c) {
      SCOPED_TRACE(c);
      EXPECT_TRUE(back.m_rows[r].current[c] == t.m_rows[r].current[c])
          << platform::text::ToUtf8(back.m_rows[r].current[c].ToString());
      EXPECT_TRUE(back.m_rows[r].original[c] == t.m_rows[r].original[c]);
    }
  }
  // Written again, the same text: the form of each value is fixed.
  EXPECT_EQ(back.ToText(), t.ToText());
}

TEST(RecordsetText, TheBytesAreTheDocumentedLines) {
  CRecordsetTable t;
  t.m_strTable = L"ServerInterfaces";
  t.m_strKeyColumn = L"ID";
  t.m_columns = {{L"ID", db::adInteger}, {L"INTERFACE", db::adVarWChar}, {L"ENABLE", db::adBoolean}};
  t.AddReadRow({Variant(7), Variant(L"127.0.0.1"), Variant(false)});
  // A COLUMN line gives the type number before the name. A ROW line gives the status, here U for
  // unchanged, then all current values and then all original ones, so three columns make six
  // values. False is written as 0.
  EXPECT_EQ(Bytes(t),
            "ORVIK-RECORDSET\t1\nTABLE\tServerInterfaces\nKEY\tID\nCOLUMN\t3\tID\nCOLUMN\t202\tINTERFACE\n"
            "COLUMN\t11\tENABLE\nROW\tU\t=7\t=127.0.0.1\t=0\t=7\t=127.0.0.1\t=0\nEND\n");
  // On the line: Base64 of those bytes without padding.
  EXPECT_EQ(t.ToText().find(L'='), std::wstring::npos);
}

TEST(RecordsetText, MalformedTextsAreRefused) {
  // The cases below are mostly this text with one thing broken, so it must be read without error
  // first; otherwise they could be refused for a reason they all share.
  const std::string good = "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t=1\t=1\nEND\n";
  CRecordsetTable t;
  std::wstring error;
  // This leaves a column in t, so the first refusal below also proves that a failed read empties
  // the table instead of keeping the earlier content.
  ASSERT_TRUE(Read(good, t, error));
  // Some limits shown here: column names that differ only in case, ID and id, count as the same
  // column; a row of one column needs two values, current and original; 9999999999 does not fit a
  // 32-bit integer, whose maximum is 2147483647.
  const std::string bad[] = {
      "",
      "garbage",
      "ORVIK-RECORDSET\t2\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nEND\n",                           // another version
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nEND\n",                                          // no columns
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t128\tID\nEND\n",                         // a binary column
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tXX\nCOLUMN\t3\tID\nEND\n",                           // the key is no column
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nCOLUMN\t3\tid\nEND\n",            // a column twice
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t=1\nEND\n",               // too few values
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tX\t=1\t=1\nEND\n",           // unknown status
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t=x\t=1\nEND\n",           // not a number
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t=9999999999\t=1\nEND\n",  // out of range
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t1\t=1\nEND\n",            // no value mark
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t7\tD\nROW\tU\t=2009-02-30 00:00:00\t~\nEND\n",  // no such day
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\t\nCOLUMN\t202\tS\nROW\tU\t=a\\qb\t~\nEND\n",                // bad escape
      "ORVIK-RECORDSET\t1\nTABLE\tT\nKEY\tID\nCOLUMN\t3\tID\nROW\tU\t=1\t=1\n",                       // no END
      good + "ROW\tU\t=1\t=1\n",                                                                      // text after END
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Read(text, t, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(t.m_columns.empty());
  }
  // Here the Base64 step fails already, before any line is looked at.
  EXPECT_FALSE(t.FromText(L"!!!!", error));
}

TEST(RecordsetText, StreamHelpersCarryTheBytes) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(EncodeStreamBase64(bytes), Base64EncodeValue(bytes));
  // The second argument is the offset to start from: skipping 3 of the 5 bytes leaves 4 and 5.
  EXPECT_EQ(EncodeStreamBase64(bytes, 3), Base64EncodeValue(std::vector<uint8_t>{4, 5}));
  // Decoding appends to the stream, so the 9 already there stays in front. A caller that wants
  // only the new bytes must pass an empty vector.
  std::vector<uint8_t> stream = {9};
  DecodeBase64ToStream(EncodeStreamBase64(bytes), stream);
  EXPECT_EQ(stream, (std::vector<uint8_t>{9, 1, 2, 3, 4, 5}));
}

// Gives each test an upgraded database with two servers in SERVERSETTINGS. The tests act as
// UNIVERSAL; the row of OTHER is there to show when a load or a write reaches too far.
class RecordsetDatabaseTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // The upgrade makes the tables, so it must come before the connection is used for the inserts
    // below.
    Upgrade(JetConnectionString());
    m_db = OpenJet();
    // This server's row (the service makes it on its first start) and a second server's row in
    // the shared table: nothing of this server may touch that one.
    Exec(L"INSERT INTO SERVERSETTINGS (SERVER_IDENTIFIER, DEFAULT_PORT, SERVERNAME) VALUES (?, ?, ?)",
         {Variant(L"UNIVERSAL"), Variant(21), Variant(L"main")});
    // A second server's row in the shared table: nothing of this server may touch it.
    Exec(L"INSERT INTO SERVERSETTINGS (SERVER_IDENTIFIER, DEFAULT_PORT, SERVERNAME) VALUES (?, ?, ?)",
         {Variant(L"OTHER"), Variant(2121), Variant(L"other")});
  }

  // Runs one statement with values bound to its ? marks by position, so their order must match the
  // SQL; all parameters share the name p. Strings are bound as adVarWChar with their own length
  // and everything else as a 4-byte integer, so only texts and integers may be passed. The result
  // is the number of rows affected, or -1 if Execute does not set it.
  long Exec(const std::wstring& sql, std::vector<Variant> values) {
    db::Command c;
    c.SetActiveConnection(m_db);
    c.SetCommandText(sql);
    for (Variant& v : values) {
      const bool text = v.Type() == platform::com::VT_BSTR;
      c.AppendParameter(db::Command::CreateParameter(L"p", text ? db::adVarWChar : db::adInteger, db::adParamInput,
                                                     text ? static_cast<long>(v.RawString().size()) : 4, v));
    }
    long affected = -1;
    c.Execute(&affected);
    return affected;
  }

  // Every SERVERSETTINGS row, each as its cells' text.
  std::vector<std::string> SettingsRows() {
    std::vector<std::string> rows;
    // The fixed order lets two snapshots be compared row by row, and SELECT * brings in each
    // column, so a stray change in any cell is seen.
    db::Recordset rs = m_db.Execute(L"SELECT * FROM SERVERSETTINGS ORDER BY ID");
    for (; !rs.IsEOF(); rs.MoveNext()) {
      std::string row;
      for (long i = 0; i < rs.Fields().Count(); ++i) row += keelson::schema::testing::Show(rs.GetValue(i)) + "|";
      rows.push_back(row);
    }
    return rows;
  }

  // Loads this server's settings anew at each call. The tests use it both as the starting point of
  // a change and, after an apply, to see what the database really holds.
  CRecordsetTable Universal() {
    const std::wstring id = L"UNIVERSAL";
    return LoadTableRecordset(m_db, L"SERVERSETTINGS", &id);
  }

  // Edits a row as an administrator would: the status becomes Modified and the new value goes into
  // current, while original keeps what was loaded. The column must exist, because its index is
  // used without a check.
  static void Change(CRecordsetTable& t, size_t row, const wchar_t* column, Variant value) {
    t.m_rows[row].status = CRecordsetRowStatus::Modified;
    t.m_rows[row].current[static_cast<size_t>(t.ColumnIndex(column))] = std::move(value);
  }

  // The tests pass this same connection to the apply functions, so InTransaction tells whether one
  // of them left a transaction open.
  db::Connection m_db;
};

TEST_F(RecordsetDatabaseTest, ATableLoadsWithItsSchemaColumnsAndOnlyThisServersRows) {
  const CRecordsetTable t = Universal();
  // The table was asked for as SERVERSETTINGS; the loaded name has the schema's own spelling.
  EXPECT_EQ(t.m_strTable, L"ServerSettings");
  EXPECT_EQ(t.m_strKeyColumn, L"ID");
  // The table holds two rows, so a count of one shows that the identifier limits the load.
  ASSERT_EQ(t.m_rows.size(), 1u);
  EXPECT_GE(t.ColumnIndex(L"SERVER_IDENTIFIER"), 0);
  EXPECT_EQ(t.m_rows[0].current[static_cast<size_t>(t.ColumnIndex(L"SERVER_IDENTIFIER"))].ToString(), L"UNIVERSAL");
  // It travels and comes back whole.
  CRecordsetTable back;
  std::wstring error;
  ASSERT_TRUE(back.FromText(t.ToText(), error));
  EXPECT_EQ(back.m_columns, t.m_columns);
}

TEST_F(RecordsetDatabaseTest, ASettingsDiffChangesExactlyOneRowAndOneValue) {
  const std::vector<std::string> before = SettingsRows();
  CRecordsetTable t = Universal();
  // Through the line, as the administrator sends it.
  CRecordsetTable sent;
  std::wstring error;
  ASSERT_TRUE(sent.FromText(t.ToText(), error));
  // The port goes from 21 to 2100. Both numbers differ from the 2121 of the other server, so the
  // rows cannot be mistaken for each other.
  Change(sent, 0, L"DEFAULT_PORT", Variant(2100));
  const CRecordsetApplyResult r = ApplyRecordsetText(m_db, sent.ToText(), L"SERVERSETTINGS", L"UNIVERSAL");
  ASSERT_TRUE(r.applied) << platform::text::ToUtf8(r.error);
  EXPECT_EQ(r.updated, 1);
  EXPECT_FALSE(m_db.InTransaction());

  const std::vector<std::string> after = SettingsRows();
  ASSERT_EQ(after.size(), before.size());
  int changedRows = 0;
  // Each comparison adds 0 or 1, which makes the sum the number of rows that differ.
  for (size_t i = 0; i < after.size(); ++i) changedRows += after[i] != before[i];
  EXPECT_EQ(changedRows, 1);
  EXPECT_EQ(Universal().m_rows[0].current[static_cast<size_t>(t.ColumnIndex(L"DEFAULT_PORT"))].ToInt32(), 2100);
  // Every other cell of that row is as it was.
  const CRecordsetTable now = Universal();
  for (size_t c = 0; c < t.m_columns.size(); ++c) {
    // t still holds the values loaded before the change, and only this column may differ from
    // them.
    if (static_cast<int32_t>(c) == t.ColumnIndex(L"DEFAULT_PORT")) continue;
    EXPECT_TRUE(now.m_rows[0].current[c] == t.m_rows[0].current[c]) << platform::text::ToUtf8(t.m_columns[c].name);
  }
}

TEST_F(RecordsetDatabaseTest, NewAndDeletedRowsAreWrittenForThisServer) {
  const std::wstring id = L"UNIVERSAL";
  CRecordsetTable t = LoadTableRecordset(m_db, L"ServerIPExclusions", &id);
  const size_t n = t.m_columns.size();
  CRecordsetRow row;
  row.status = CRecordsetRowStatus::New;
  // A row needs one value per column in both lists. Only the GUID and the mask are filled in
  // below, and the server identifier stays NULL.
  row.current.assign(n, Variant::Null());
  row.original.assign(n, Variant::Null());
  row.current[static_cast<size_t>(t.ColumnIndex(L"GUID"))] = Variant(L"8C1D2E3F-0000-4000-a000-000000000001");
  row.current[static_cast<size_t>(t.ColumnIndex(L"HOST_IP_MASK"))] = Variant(L"10.0.0.*");
  t.m_rows.push_back(row);
  CRecordsetApplyResult r = ApplyRecordsetChanges(m_db, t, L"ServerIPExclusions", id);
  ASSERT_TRUE(r.applied) << platform::text::ToUtf8(r.error);
  EXPECT_EQ(r.inserted, 1);

  CRecordsetTable loaded = LoadTableRecordset(m_db, L"ServerIPExclusions", &id);
  ASSERT_EQ(loaded.m_rows.size(), 1u);
  // The row was sent without an identifier, so finding one here proves that the apply wrote the id
  // passed to it.
  EXPECT_EQ(loaded.m_rows[0].current[static_cast<size_t>(loaded.ColumnIndex(L"SERVER_IDENTIFIER"))].ToString(), id);
  // The delete starts from the loaded row and not from the one built above, since that one has
  // NULL in the columns the database or the apply filled.
  loaded.m_rows[0].status = CRecordsetRowStatus::Deleted;
  r = ApplyRecordsetChanges(m_db, loaded, L"ServerIPExclusions", id);
  ASSERT_TRUE(r.applied) << platform::text::ToUtf8(r.error);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_TRUE(LoadTableRecordset(m_db, L"ServerIPExclusions", &id).m_rows.empty());
}

TEST_F(RecordsetDatabaseTest, AnythingOutsideTheNamedTableItsColumnsAndThisServerIsRefusedWhole) {
  const std::vector<std::string> before = SettingsRows();
  // One way to make a good change set unacceptable: what names it in a failure, and spoil edits
  // the table after the harmless change was made.
  struct Case {
    const char* what;
    std::function<void(CRecordsetTable&)> spoil;
  };
  const Case cases[] = {
      {"another table", [](CRecordsetTable& t) { t.m_strTable = L"Accounts"; }},
      {"an unknown column", [](CRecordsetTable& t) { t.m_columns.back().name = L"PASSWORD; DROP TABLE ACCOUNTS"; }},
      {"no key", [](CRecordsetTable& t) { t.m_strKeyColumn.clear(); }},
      {"another key", [](CRecordsetTable& t) { t.m_strKeyColumn = L"DEFAULT_PORT"; }},
      {"a changed key", [](CRecordsetTable& t) { Change(t, 0, L"ID", Variant(999)); }},
      {"a row moved to another server",
       [](CRecordsetTable& t) { Change(t, 0, L"SERVER_IDENTIFIER", Variant(L"OTHER")); }},
      {"a row of another server",
       [](CRecordsetTable& t) {
         // Only the original value is altered; the current one still names this server. A row must
         // therefore belong to this server by its original values too.
         t.m_rows[0].original[static_cast<size_t>(t.ColumnIndex(L"SERVER_IDENTIFIER"))] = Variant(L"OTHER");
       }},
      {"a row that is not there",
       [](CRecordsetTable& t) {
         // Original and current get the same key, so this is not a changed key: the row simply
         // does not exist in the database.
         t.m_rows[0].original[static_cast<size_t>(t.ColumnIndex(L"ID"))] = Variant(4242);
         t.m_rows[0].current[static_cast<size_t>(t.ColumnIndex(L"ID"))] = Variant(4242);
       }},
      {"a new row for another server",
       [](CRecordsetTable& t) {
         // Here the good and the bad part are separate rows: row 0 only changes its port, and the
         // copy added after it is refused. Row 0 must not be kept on its own.
         CRecordsetRow row = t.m_rows[0];
         row.status = CRecordsetRowStatus::New;
         row.current[static_cast<size_t>(t.ColumnIndex(L"SERVER_IDENTIFIER"))] = Variant(L"OTHER");
         t.m_rows.push_back(row);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Loaded anew for each case, so that one case's damage does not carry over into the next.
    CRecordsetTable t = Universal();
    // A change that would be fine, before the bad part: it must be rolled back with the rest.
    Change(t, 0, L"DEFAULT_PORT", Variant(2199));
    k.spoil(t);
    const CRecordsetApplyResult r = ApplyRecordsetChanges(m_db, t, L"SERVERSETTINGS", L"UNIVERSAL");
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(m_db.InTransaction());
    // The snapshot covers both servers, so it shows a port 2199 left behind as well as a write to
    // the row of OTHER.
    EXPECT_EQ(SettingsRows(), before);
  }
  // A text that is not a recordset.
  EXPECT_FALSE(ApplyRecordsetText(m_db, L"bm90IGEgcmVjb3Jkc2V0", L"SERVERSETTINGS", L"UNIVERSAL").applied);
  EXPECT_EQ(SettingsRows(), before);
}

TEST_F(RecordsetDatabaseTest, TheSettingsLoadStopsAtItsFirstFailingTableWithOneEvent) {
  // One table in the middle of the load is missing. The texts loaded before it must be there, and
  // those after it must be untouched.
  m_db.Execute(L"DROP TABLE ServerIPExclusions");
  CServerXMLPersistMessage m;
  m.SetInterfacesIStream({9});  // an earlier text the failed load must leave alone
  const std::wstring before = m.InterfacesText();
  m.PersistRecordset(JetConnectionString(), L"UNIVERSAL");
  // The message is valid although the load broke off, because validity needs only the settings
  // text, which was already loaded.
  EXPECT_TRUE(m.IsValid());
  EXPECT_FALSE(m.ServerSettingsText().empty());
  EXPECT_FALSE(m.ServerLogSettingsText().empty());
  EXPECT_FALSE(m.DynBandwidthText().empty());
  EXPECT_TRUE(m.ExclusionsText().empty());
  // The load stops at the exclusions and never reaches the interfaces, so the earlier text is
  // neither replaced nor cleared.
  EXPECT_EQ(m.InterfacesText(), before);
  EXPECT_TRUE(m.FTPCommandsText().empty());
  EXPECT_TRUE(m.ServerFolderBandwidthText().empty());
  // Comparing the whole list also proves that no second event was traced for the tables that were
  // skipped.
  EXPECT_EQ(Tracers(), std::vector<std::string>{"109:CServerXMLPersistMessage::PersistRecordset"});
}

TEST_F(RecordsetDatabaseTest, AnUnreachableDatabaseLeavesTheScriptsEmptyWithOneEvent) {
  CScriptsXMLPersistMsg scripts;
  // The path is that of the real database with a suffix, so it names a file that does not exist.
  scripts.PersistRecordset(L"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + DatabasePath() + L".missing");
  EXPECT_FALSE(scripts.IsValid());
  EXPECT_TRUE(scripts.RecordsetText().empty());
  EXPECT_EQ(Tracers(), std::vector<std::string>{"109:CScriptsXMLPersistMsg::PersistRecordset"});
  // The existing database answers every row of SCRIPTS.
  scripts.PersistRecordset(JetConnectionString());
  EXPECT_TRUE(scripts.IsValid());
  CRecordsetTable t;
  std::wstring error;
  ASSERT_TRUE(t.FromText(scripts.RecordsetText(), error));
  EXPECT_EQ(t.m_strTable, L"Scripts");
}

}  // namespace
