/*
 * Checks that a server settings record and its domain, exclusion and interface lists survive a
 * save and a reload, and that a failed load or save leaves the rows as they were. Tables pair
 * column names with getter and setter pointers, so one loop can drive a whole group of accessors.
 * A test seeds rows with plain SQL, opens a record, changes it, calls Save, then compares raw
 * cells and a freshly opened record with what was set. The two long round trips are fixture
 * methods because they run once in the default dialect and again in the SQL Server one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bowsprit/data/database_server_settings.h"
#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;
using S = CDatabaseServerSettings;

// T is both the getter's result and the setter's parameter, so one template serves the numbers,
// the flags and the dates. The pointers need a live record, as in ((*record).*c.set)(v).
template <class T>
struct Column {
  const wchar_t* column;
  T (S::*get)();
  void (S::*set)(T);
};
// Text cannot use Column: its setter takes a const reference while its getter returns by value,
// and a single T cannot express both.
struct TextColumn {
  const wchar_t* column;
  std::wstring (S::*get)();
  void (S::*set)(const std::wstring&);
};

// Each name is pasted into the SQL that Cell builds and is also part of the test value, so it must
// match the database column exactly.
const TextColumn kText[] = {
    {L"SERVERNAME", &S::GetServerName, &S::SetServerName},
    {L"PASSIVE_IP", &S::GetPassiveIP, &S::SetPassiveIP},
    {L"ADMIN_INTERFACE", &S::GetAdminInterface, &S::SetAdminInterface},
    {L"DEFAULT_FOLDER", &S::GetDefaultFolder, &S::SetDefaultFolder},
    {L"SERVER_CERT", &S::GetServerCert, &S::SetServerCert},
    {L"ISSUER_CERT", &S::GetIssuerCert, &S::SetIssuerCert},
    {L"CONNECTION_MESSAGE", &S::GetConnectionMessage, &S::SetConnectionMessage},
    {L"SITE_OFFLINE_MESSAGE", &S::GetSiteOfflineMessage, &S::SetSiteOfflineMessage},
};
// The position of a row decides its test value: row i is given 1000 + i, so these 28 rows receive
// 1000 to 1027. An accessor tied to the wrong column then shows up as another row's number.
const Column<std::int32_t> kLong[] = {
    {L"DEFAULT_PORT", &S::GetDefaultPort, &S::SetDefaultPort},
    {L"SERVER_MAX_USERS", &S::GetServerMaxUsers, &S::SetServerMaxUsers},
    {L"BANDWIDTH_CAP", &S::GetBandwidthCap, &S::SetBandwidthCap},
    {L"UPLOAD_CAP", &S::GetUploadCap, &S::SetUploadCap},
    {L"PRIORITY_CLASS", &S::GetPriorityClass, &S::SetPriorityClass},
    {L"MIN_DATAPORT", &S::GetMinDataPort, &S::SetMinDataPort},
    {L"MAX_DATAPORT", &S::GetMaxDataPort, &S::SetMaxDataPort},
    {L"SECURITY_MODE", &S::GetSecurityMode, &S::SetSecurityMode},
    {L"AUTH_TYPE", &S::GetAuthType, &S::SetAuthType},
    {L"MIN_CONNECT_INTERVAL", &S::GetMinConnectInterval, &S::SetMinConnectInterval},
    {L"BAN_INTERVAL", &S::GetBanInterval, &S::SetBanInterval},
    {L"DATA_CONNECTION", &S::GetDataConnection, &S::SetDataConnection},
    {L"MAX_LOGIN_ATTEMPTS", &S::GetMaxLoginAttempts, &S::SetMaxLoginAttempts},
    {L"CERTIFICATE_VERIFICATION", &S::GetCertificateVerification, &S::SetCertificateVerification},
    {L"PASSWORD_FORMAT", &S::GetPasswordFormat, &S::SetPasswordFormat},
    {L"MAX_LOGIN_FAILURES", &S::GetMaxLoginFailures, &S::SetMaxLoginFailures},
    {L"STATUS_UPDATE_RESOLUTION", &S::GetStatusUpdateResolution, &S::SetStatusUpdateResolution},
    {L"TRANSFER_UPDATE_RESOLUTION", &S::GetTransferUpdateResolution, &S::SetTransferUpdateResolution},
    {L"UPSTREAM_PROFILE", &S::GetUpstreamProfile, &S::SetUpstreamProfile},
    {L"SEND_BUFFERS", &S::GetSendBuffers, &S::SetSendBuffers},
    {L"SEND_BUFFER_SIZE", &S::GetSendBufferSize, &S::SetSendBufferSize},
    {L"SEND_TRANSFER_SIZE", &S::GetSendTransferSize, &S::SetSendTransferSize},
    {L"RECV_BUFFER_SIZE", &S::GetRecvBufferSize, &S::SetRecvBufferSize},
    {L"RECV_TRANSFER_SIZE", &S::GetRecvTransferSize, &S::SetRecvTransferSize},
    {L"SCRIPT_TIMEOUT", &S::GetScriptTimeout, &S::SetScriptTimeout},
    {L"DATA_CONNECTION_TIMEOUT", &S::GetDataConnectionTimeout, &S::SetDataConnectionTimeout},
    {L"DATA_TRANSFER_TIMEOUT", &S::GetDataTransferTimeout, &S::SetDataTransferTimeout},
    {L"DNS_CACHE_TIME", &S::GetDNSCacheTime, &S::SetDNSCacheTime},
};
// All flags share one value within a pass, so a single pass could agree with a default by chance.
// The round trip therefore runs with true and then with false.
const Column<bool> kBool[] = {
    {L"AUTO_ACTIVATE", &S::GetAutoActivate, &S::SetAutoActivate},
    {L"USE_DATE_INTERVAL", &S::GetUseDateInterval, &S::SetUseDateInterval},
    {L"USE_DEFAULT_PORT", &S::GetUseDefaultPort, &S::SetUseDefaultPort},
    {L"USE_SERVER_MAX", &S::GetUseServerMax, &S::SetUseServerMax},
    {L"USE_DEFAULT_INTERFACE", &S::GetUseDefaultInterface, &S::SetUseDefaultInterface},
    {L"USE_BANDWIDTH_CAP", &S::GetUseBandwidthCap, &S::SetUseBandwidthCap},
    {L"USE_DATAPORT_RANGE", &S::GetUseDataPortRange, &S::SetUseDataPortRange},
    {L"ENABLE_SCRIPTING_ENGINE", &S::GetEnableScriptingEngine, &S::SetEnableScriptingEngine},
    {L"ENABLE_DBASE_CACHING", &S::GetEnableDBaseCaching, &S::SetEnableDBaseCaching},
    {L"USE_PASSIVE_IP", &S::GetUsePassiveIP, &S::SetUsePassiveIP},
    {L"USE_UPLOAD_CAP", &S::GetUseUploadCap, &S::SetUseUploadCap},
    {L"BAN_HAMMERING_IPS", &S::GetBanHammeringIPs, &S::SetBanHammeringIPs},
    {L"ENABLE_RESTRICTED", &S::GetEnableRestricted, &S::SetEnableRestricted},
    {L"RESTRICT_NON_LISTED", &S::GetRestrictNonListed, &S::SetRestrictNonListed},
    {L"USE_LOCALTIME_FILELISTING", &S::GetUseLocalTimeFileListing, &S::SetUseLocalTimeFileListing},
    {L"LOG_CLIENT_ACTIVITY", &S::GetLogClientActivity, &S::SetLogClientActivity},
    {L"USE_RFCDEFAULT_PORT", &S::GetUseRFCDefaultPort, &S::SetUseRFCDefaultPort},
    {L"DATAIP_BIND_CONTROLIP", &S::GetDataIPBindControlIP, &S::SetDataIPBindControlIP},
    {L"REPORT_REALTIME_STATS", &S::GetReportRealtimeStats, &S::SetReportRealtimeStats},
    {L"DETECT_PRIVATEIP", &S::GetDetectPrivateIP, &S::SetDetectPrivateIP},
    {L"USE_DYNAMIC_BANDWIDTH", &S::GetUseDynamicBandwidth, &S::SetUseDynamicBandwidth},
    {L"USE_SERVERLOGIN_RESTRICTIONS", &S::GetUseServerLoginRestrictions, &S::SetUseServerLoginRestrictions},
    {L"REMEMBER_SERVER_STATE", &S::GetRememberServerState, &S::SetRememberServerState},
    {L"ENABLE_IP_EXCLUSIONS", &S::GetEnableIPExclusions, &S::SetEnableIPExclusions},
    {L"DETECT_IPADDRESS_CHANGE", &S::GetDetectIPAddressChange, &S::SetDetectIPAddressChange},
    {L"BAN_LOGIN_FAILURES", &S::GetBanLoginFailures, &S::SetBanLoginFailures},
    {L"SHOW_FILE_OWNERSHIP", &S::GetShowFileOwnership, &S::SetShowFileOwnership},
    {L"DELETE_TO_RECYCLEBIN", &S::GetDeleteToRecycleBin, &S::SetDeleteToRecycleBin},
    {L"USE_GLOBALSCRIPTING_THREAD", &S::GetUseGlobalScriptingThread, &S::SetUseGlobalScriptingThread},
    {L"USE_CASE_SENSITIVE_USERNAME", &S::GetUseCaseSensitiveUserName, &S::SetUseCaseSensitiveUserName},
    {L"USE_CASE_SENSITIVE_PASSWORD", &S::GetUseCaseSensitivePassword, &S::SetUseCaseSensitivePassword},
    {L"VALIDATE_HOME_FOLDER", &S::GetValidateHomeFolder, &S::SetValidateHomeFolder},
    {L"MODE_Z_SUPPORT", &S::GetModeZSupport, &S::SetModeZSupport},
    {L"CACHE_CLIENT_DATA", &S::GetCacheClientData, &S::SetCacheClientData},
    {L"ENABLE_DATA_TRANSFER_TIMEOUT", &S::GetEnableDataTransferTimeout, &S::SetEnableDataTransferTimeout},
};
const Column<platform::com::DATE> kDate[] = {
    {L"FROM_DATE", &S::GetFromDate, &S::SetFromDate},
    {L"TO_DATE", &S::GetToDate, &S::SetToDate},
};

// The base class supplies Scalar, Count, Exec and Raw. They reach the database without the record
// under test, so a mistake that Save and Open share cannot hide itself.
class DatabaseServerSettingsTest : public testing::RecordTest {
 protected:
  // Reads one cell directly. The column name is joined into the statement because SQL cannot bind
  // an identifier as a parameter; the server identifier is a value and is bound.
  Variant Cell(const wchar_t* column, const std::wstring& identifier = L"UNIVERSAL") const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?").c_str(),
                  {Variant(identifier)});
  }
  // Expects the open to succeed, but with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. After a failed open the caller still receives the record.
  std::unique_ptr<S> OpenRecord(const std::wstring& identifier = L"UNIVERSAL") {
    auto record = std::make_unique<S>();
    // The first argument is arbitrary text and the open must succeed all the same; OpenCases
    // passes an empty one.
    const Variant r = record->Open(L"ignored.example", identifier);
    EXPECT_EQ(r.Type(), platform::com::VT_BOOL);
    EXPECT_TRUE(r.ToBool());
    return record;
  }
  // Counts only the rows of one server, so a test can tell its own rows from those seeded for
  // another identifier.
  long Rows(const wchar_t* table, const std::wstring& identifier = L"UNIVERSAL") const {
    return Count((std::wstring(L"SELECT COUNT(*) FROM ") + table + L" WHERE SERVER_IDENTIFIER = ?").c_str(),
                 {Variant(identifier)});
  }
  void AddInterface(const std::wstring& guid, const std::wstring& name, bool enable) {
    Exec(L"INSERT INTO SERVERINTERFACES (GUID, INTERFACE, ENABLE, SERVER_IDENTIFIER) VALUES (?, ?, ?, 'UNIVERSAL')",
         {Variant(guid), Variant(name), Variant(enable)});
  }
  // The server parameter lets a test plant a row that belongs to someone else and then check that
  // it is neither listed nor touched.
  void AddDomain(const std::wstring& guid, const std::wstring& mask, int type,
                 const std::wstring& server = L"UNIVERSAL") {
    Exec(L"INSERT INTO SERVERDOMAINS (GUID, HOST_IP_MASK, RESTRICTION_TYPE, SERVER_IDENTIFIER) VALUES (?, ?, ?, ?)",
         {Variant(guid), Variant(mask), Variant::I4(type), Variant(server)});
  }
  void AddExclusion(const std::wstring& guid, const std::wstring& mask, int type,
                    const std::wstring& server = L"UNIVERSAL") {
    Exec(L"INSERT INTO SERVERIPEXCLUSIONS (GUID, HOST_IP_MASK, EXCLUSION_TYPE, SERVER_IDENTIFIER) VALUES (?, ?, ?, ?)",
         {Variant(guid), Variant(mask), Variant::I4(type), Variant(server)});
  }

  // Every accessor set to a value unlike its default, saved, read back from the row by its name
  // and through a fresh record.
  void ColumnRoundTrip() {
    // The schema manager makes no UPSTREAM_PROFILE column; a database that has one keeps it.
    Raw("ALTER TABLE SERVERSETTINGS ADD COLUMN UPSTREAM_PROFILE INTEGER");
    // The second pass starts from the row the first one saved, so each column must also be
    // overwritten, not just filled once.
    for (bool value : {true, false}) {
      SCOPED_TRACE(value);
      // Gives for example v'SERVERNAME1 in the first pass and v'SERVERNAME0 in the second. The
      // column name makes each value unique, and the apostrophe shows that a quote inside a value
      // does not break the statement.
      auto text = [&](const TextColumn& c) { return std::wstring(L"v'") + c.column + (value ? L"1" : L"0"); };
      {
        // The record lives in its own block and is gone before the row is read back, so nothing
        // below can be answered from its memory.
        auto record = OpenRecord();
        for (const TextColumn& c : kText) ((*record).*c.set)(text(c));
        for (std::size_t i = 0; i < std::size(kLong); ++i)
          ((*record).*kLong[i].set)(value ? 1000 + static_cast<int>(i) : -7);
        for (const auto& c : kBool) ((*record).*c.set)(value);
        // A DATE counts days and keeps the time of day as the fraction, so .5 is noon and .25 is
        // six in the morning. Both fractions are exact in binary.
        for (const auto& c : kDate) ((*record).*c.set)(value ? 45000.5 : 40000.25);
        // Read before the save: a setter must be visible through its getter at once.
        for (const auto& c : kBool) EXPECT_EQ(((*record).*c.get)(), value) << c.column;
        EXPECT_TRUE(record->Save());
      }
      auto again = OpenRecord();
      EXPECT_EQ(again->GetServerIdentifier(), L"UNIVERSAL");
      for (const TextColumn& c : kText) {
        // The raw cell and the fresh record are checked separately, which tells a wrong write from
        // a wrong read.
        EXPECT_EQ(Cell(c.column).ToString(), text(c)) << c.column;
        EXPECT_EQ(((*again).*c.get)(), text(c)) << c.column;
      }
      for (std::size_t i = 0; i < std::size(kLong); ++i) {
        // Must repeat the expression used when setting. The second pass uses -7 throughout, which
        // shows that a negative number keeps its sign.
        const std::int32_t v = value ? 1000 + static_cast<int>(i) : -7;
        EXPECT_EQ(Cell(kLong[i].column).ToInt32(), v) << kLong[i].column;
        EXPECT_EQ(((*again).*kLong[i].get)(), v) << kLong[i].column;
      }
      for (const auto& c : kBool) {
        EXPECT_EQ(Cell(c.column).ToBool(), value) << c.column;
        EXPECT_EQ(((*again).*c.get)(), value) << c.column;
      }
      // Dates are compared only through the fresh record, not through the raw cell.
      for (const auto& c : kDate) EXPECT_DOUBLE_EQ(((*again).*c.get)(), value ? 45000.5 : 40000.25) << c.column;
    }
  }

  // The grid, the three lists and a column changed, saved and read back.
  void ListsRoundTrip() {
    AddDomain(L"D-1", L"a.example", 1);
    AddExclusion(L"X-1", L"10.*", 2);
    // Belongs to another server, so it must stay out of the opened list and outlive the save.
    AddExclusion(L"X-2", L"11.*", 2, L"OTHER");
    AddInterface(L"I-1", L"127.0.0.1", false);
    AddInterface(L"I-2", L"127.0.0.1", false);  // the same text again: this later row is the entry
    AddInterface(L"I-3", L"::1", true);
    std::wstring added;
    {
      // An empty identifier opens the UNIVERSAL row, the one the helpers seed by default.
      auto record = OpenRecord(L"");
      // The lists exist only after a successful open, so they are tested before use. ASSERT leaves
      // just this method, which is possible because it returns void.
      ASSERT_TRUE(record->GetDomains() && record->GetExclusions() && record->GetInterfaces());
      std::vector<std::wstring> names;
      record->GetInterfaces()->GetInterfaceList(names);
      // Sorted so that the check does not depend on the order in which the list hands out its
      // names.
      std::sort(names.begin(), names.end());
      // Three rows but two names: rows with the same text collapse into one entry.
      EXPECT_EQ(names, (std::vector<std::wstring>{L"127.0.0.1", L"::1"}));
      EXPECT_FALSE(record->GetInterfaces()->IsInterfaceEnabled(L"127.0.0.1"));
      record->GetInterfaces()->SetInterfaceEnabled(L"127.0.0.1", true);
      record->GetInterfaces()->SetInterfaceEnabled(L"::1", false);
      record->GetInterfaces()->SetInterfaceEnabled(L"10.9.9.9", true);  // not listed: nothing
      EXPECT_FALSE(record->GetInterfaces()->IsInterfaceEnabled(L"10.9.9.9"));
      // The registry finds the live object by its internal ID, and the pointer must be the very
      // same list, not a copy. The two other lists are checked likewise below.
      EXPECT_EQ(ServerInterfacesRegistry().Lookup(record->GetInterfaces()->GetInternalID()), record->GetInterfaces());

      CDatabaseIPMasks* domains = record->GetDomains();
      EXPECT_EQ(domains->GetHostIPMask(L"D-1"), L"a.example");
      EXPECT_EQ(domains->GetType(L"D-1"), 1);
      // An unknown ID gives -1 as type and an empty mask, so -1 can be told from the stored types
      // used here, which are 0 and up.
      EXPECT_EQ(domains->GetType(L"nope"), -1);
      EXPECT_EQ(domains->GetHostIPMask(L"nope"), L"");
      domains->SetType(L"D-1", 3);
      // Changing an unknown ID must not create an entry; the row count after the save confirms it.
      domains->SetHostIPMask(L"nope", L"x");
      added = domains->AddEntry(L"b.example", 0);
      // Added and removed again before the save, so it must never reach the table.
      const std::wstring gone = domains->AddEntry(L"c.example", 0);
      EXPECT_NE(added, gone);
      EXPECT_TRUE(domains->RemoveEntry(gone));
      // The second removal finds nothing and says so.
      EXPECT_FALSE(domains->RemoveEntry(gone));
      EXPECT_EQ(ServerRestrictionsRegistry().Lookup(domains->GetInternalID()), domains);

      CDatabaseIPMasks* exclusions = record->GetExclusions();
      std::vector<std::wstring> ids;
      exclusions->GetIDList(ids);
      EXPECT_EQ(ids, std::vector<std::wstring>{L"X-1"});
      EXPECT_EQ(ServerExclusionsRegistry().Lookup(exclusions->GetInternalID()), exclusions);
      EXPECT_TRUE(exclusions->RemoveEntry(L"X-1"));

      // Day 1, hour 2 is cell 1 * 24 + 2 = 26 of the grid, which is the character set to 1 in the
      // expected text below.
      record->AllowLoginTime(1, 2);
      record->SetServerName(L"renamed");
      EXPECT_TRUE(record->Save());
    }
    EXPECT_EQ(Cell(L"SERVERNAME").ToString(), L"renamed");
    // The grid is stored as 7 * 24 = 168 characters, one for each hour of the week, with 1 for
    // allowed and 0 for denied.
    std::wstring grid(168, L'0');
    grid[26] = L'1';
    EXPECT_EQ(Cell(L"SERVERLOGIN_RESTRICTIONS").ToString(), grid);
    // D-1 and the added entry: neither the removed entry nor the change to an unknown ID has left
    // a row.
    EXPECT_EQ(Rows(L"SERVERDOMAINS"), 2);
    // Count fetches one number, whatever it means; here it is the changed type, not a number of
    // rows.
    EXPECT_EQ(Count(L"SELECT RESTRICTION_TYPE FROM SERVERDOMAINS WHERE GUID = 'D-1'"), 3);
    EXPECT_EQ(Scalar(L"SELECT HOST_IP_MASK FROM SERVERDOMAINS WHERE GUID = ?", {Variant(added)}).ToString(),
              L"b.example");
    EXPECT_EQ(Rows(L"SERVERIPEXCLUSIONS"), 0);
    // Removing this server's last exclusion must not clear the table for the others.
    EXPECT_EQ(Rows(L"SERVERIPEXCLUSIONS", L"OTHER"), 1);
    // Only the row that made the entry is written; the earlier row of the same text stays.
    EXPECT_FALSE(Scalar(L"SELECT ENABLE FROM SERVERINTERFACES WHERE GUID = 'I-1'").ToBool());
    EXPECT_TRUE(Scalar(L"SELECT ENABLE FROM SERVERINTERFACES WHERE GUID = 'I-2'").ToBool());
    EXPECT_FALSE(Scalar(L"SELECT ENABLE FROM SERVERINTERFACES WHERE GUID = 'I-3'").ToBool());
    // Saving interfaces updates rows in place: none is added or dropped, not even the duplicate.
    EXPECT_EQ(Rows(L"SERVERINTERFACES"), 3);

    auto again = OpenRecord();
    EXPECT_EQ(again->GetLoginTime(1, 2), 1);
    EXPECT_EQ(again->GetLoginTime(1, 3), 0);
    EXPECT_EQ(again->GetDomains()->GetHostIPMask(added), L"b.example");  // the GUID it was given
    // With I-1 still off and I-2 on, this holds only if the later of the two equal rows decides
    // after a reload too.
    EXPECT_TRUE(again->GetInterfaces()->IsInterfaceEnabled(L"127.0.0.1"));
  }
};

// The sum is 8 + 28 + 35 + 2 rows plus the identifier, which has no table row. Whoever adds or
// drops a row must change the number with it.
TEST_F(DatabaseServerSettingsTest, TheTablesCoverEveryAccessor) {
  EXPECT_EQ(std::size(kText) + std::size(kLong) + std::size(kBool) + std::size(kDate) + 1, 74u);  // with the identifier
}

// The body adds a column to the table, so it can run only once on a database; a second ALTER TABLE
// with the same name would fail.
TEST_F(DatabaseServerSettingsTest, ColumnsRoundTrip) { ColumnRoundTrip(); }

TEST_F(DatabaseServerSettingsTest, ListsAndGridRoundTrip) { ListsRoundTrip(); }

// The dialect is switched before a record is opened. Both bodies share one database, which works
// because the column pass changes neither the lists nor the grid that the second body expects to
// find untouched.
TEST_F(DatabaseServerSettingsTest, RoundTripInTheSqlServerDialect) {
  UseSqlServerDialect();
  ColumnRoundTrip();
  ListsRoundTrip();
}

// Here the column is not added first. Setting it is silently dropped and reading it gives 0, and
// the attempt must not spoil the save of the columns that do exist.
TEST_F(DatabaseServerSettingsTest, ColumnTheDatabaseLacks) {
  auto record = OpenRecord();
  record->SetUpstreamProfile(5);
  EXPECT_EQ(record->GetUpstreamProfile(), 0);
  record->SetServerName(L"saved");
  EXPECT_TRUE(record->Save());
  EXPECT_EQ(Cell(L"SERVERNAME").ToString(), L"saved");
}

TEST_F(DatabaseServerSettingsTest, OpenCases) {
  // No row: false, and no list is made.
  S missing;
  const Variant r = missing.Open(L"", L"NOSUCH");
  EXPECT_EQ(r.Type(), platform::com::VT_BOOL);
  EXPECT_FALSE(r.ToBool());
  EXPECT_EQ(missing.GetDomains(), nullptr);
  EXPECT_EQ(missing.GetInterfaces(), nullptr);
  // A record whose open found no row has nothing to update, so Save reports failure instead of
  // inserting one.
  EXPECT_FALSE(missing.Save());
  // Another identifier's row and lists are its own.
  Exec(L"INSERT INTO SERVERSETTINGS (SERVER_IDENTIFIER, SERVERNAME) VALUES ('SECOND', 'two')");
  AddDomain(L"D-2", L"x", 0, L"SECOND");
  auto second = OpenRecord(L"SECOND");
  EXPECT_EQ(second->GetServerName(), L"two");
  std::vector<std::wstring> ids;
  second->GetDomains()->GetIDList(ids);
  EXPECT_EQ(ids, std::vector<std::wstring>{L"D-2"});
  auto universal = OpenRecord(L"");
  EXPECT_EQ(universal->GetServerIdentifier(), L"UNIVERSAL");
  ids.clear();
  universal->GetDomains()->GetIDList(ids);
  // The SECOND server's D-2 exists at this point, so an empty list shows that loading filters by
  // identifier.
  EXPECT_TRUE(ids.empty());
}

TEST_F(DatabaseServerSettingsTest, ValuesAsTheRowHoldsThem) {
  // Puts states into the row that the setters would not produce: NULLs, a date as text, a very
  // long message and a grid of 30 characters instead of 168.
  Raw("UPDATE SERVERSETTINGS SET SERVERNAME = NULL, DEFAULT_PORT = NULL, FROM_DATE = '12/31/2030', "
      "CONNECTION_MESSAGE = '" +
      std::string(6000, 'c') + "', SERVERLOGIN_RESTRICTIONS = '" + std::string(30, '1') + "'");
  auto record = OpenRecord();
  EXPECT_EQ(record->GetServerName(), L"");
  EXPECT_EQ(record->GetDefaultPort(), 0);
  EXPECT_EQ(record->GetFromDate(), 0.0);  // a date held as text is no date
  EXPECT_EQ(record->GetConnectionMessage(), std::wstring(6000, L'c'));
  // Cell k is day k / 24, hour k % 24. The last stored character is k = 29, day 1 hour 5; from k =
  // 30, day 1 hour 6, the cells read as 0.
  for (int k = 0; k < 48; ++k) EXPECT_EQ(record->GetLoginTime(k / 24, k % 24), k < 30 ? 1 : 0) << k;
  // Setting empty text must store empty text, not NULL; the two stay distinct in the cell.
  record->SetSiteOfflineMessage(L"");
  EXPECT_TRUE(record->Save());
  const Variant offline = Cell(L"SITE_OFFLINE_MESSAGE");
  EXPECT_FALSE(offline.IsNull());
  EXPECT_EQ(offline.ToString(), L"");
  // A set value is read back at once and lost without a save.
  {
    auto unsaved = OpenRecord();
    unsaved->SetServerName(L"lost");
    EXPECT_EQ(unsaved->GetServerName(), L"lost");
  }
  // Still NULL, so the successful save above did not turn the untouched column into empty text,
  // and the unsaved name was not written when its record was destroyed.
  EXPECT_TRUE(Cell(L"SERVERNAME").IsNull());
  // A record that was never opened answers with empty text, 0 and false. The closing setter has no
  // check; it only has to return.
  S empty;
  EXPECT_EQ(empty.GetServerName(), L"");
  EXPECT_EQ(empty.GetDefaultPort(), 0);
  EXPECT_FALSE(empty.GetAutoActivate());
  empty.SetServerName(L"x");
}

// NULL and 168 zeros are different states. Saving another column must not turn one into the other,
// but setting any cell writes the full grid.
TEST_F(DatabaseServerSettingsTest, NullGridStaysNullUntilACellIsSet) {
  Exec(L"UPDATE SERVERSETTINGS SET SERVERLOGIN_RESTRICTIONS = NULL");
  {
    auto record = OpenRecord();
    record->SetServerName(L"kept");
    EXPECT_TRUE(record->Save());
  }
  EXPECT_EQ(Cell(L"SERVERNAME").ToString(), L"kept");
  EXPECT_TRUE(Cell(L"SERVERLOGIN_RESTRICTIONS").IsNull());
  {
    auto record = OpenRecord();
    // Denying stores a 0, yet it still counts as setting a cell, so the NULL is replaced by all
    // zeros.
    record->DenyLoginTime(0, 0);
    EXPECT_TRUE(record->Save());
  }
  EXPECT_EQ(Cell(L"SERVERLOGIN_RESTRICTIONS").ToString().size(), 168u);
  EXPECT_EQ(Cell(L"SERVERLOGIN_RESTRICTIONS").ToString(), std::wstring(168, L'0'));
}

// The list and the row must succeed or fail together. ABORT undoes only the refused statement, so
// whatever Save did before it has to be rolled back by Save itself.
TEST_F(DatabaseServerSettingsTest, FailedListSaveWritesNothingAndSaysSo) {
  AddDomain(L"D-1", L"a", 1);
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON SERVERDOMAINS BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto record = OpenRecord();
  record->SetServerName(L"lost");
  record->AllowLoginTime(0, 0);
  record->GetDomains()->AddEntry(L"b", 0);
  EXPECT_FALSE(record->Save());
  EXPECT_TRUE(Cell(L"SERVERNAME").IsNullOrEmpty());
  // D-1 is still there and the new entry is not, whichever statements ran before the refusal.
  EXPECT_EQ(Rows(L"SERVERDOMAINS"), 1);
}

// The mirror case: the settings row is refused, so the exclusion added in memory must not reach
// its table either.
TEST_F(DatabaseServerSettingsTest, FailedRowUpdateWritesNoList) {
  AddExclusion(L"X-1", L"10.*", 0);
  Raw("CREATE TRIGGER refuse BEFORE UPDATE ON SERVERSETTINGS BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto record = OpenRecord();
  record->GetExclusions()->AddEntry(L"11.*", 0);
  record->SetServerName(L"lost");
  EXPECT_FALSE(record->Save());
  EXPECT_EQ(Rows(L"SERVERIPEXCLUSIONS"), 1);
}

// SQLite lets an integer column hold text, and 'abc' stops the load of the list. Writing back that
// incomplete list would delete rows nobody removed, so Save refuses everything, the name included.
// Open still returns true, so its result does not tell that a list is incomplete.
TEST_F(DatabaseServerSettingsTest, ListWhoseLoadStoppedIsNotRewritten) {
  AddDomain(L"D-1", L"a", 1);
  AddDomain(L"D-2", L"b", 1);
  Raw("UPDATE SERVERDOMAINS SET RESTRICTION_TYPE = 'abc' WHERE GUID = 'D-2'");
  auto record = OpenRecord();
  record->SetServerName(L"kept?");
  EXPECT_FALSE(record->Save());
  EXPECT_EQ(Rows(L"SERVERDOMAINS"), 2);
  EXPECT_TRUE(Cell(L"SERVERNAME").IsNullOrEmpty());
}

}  // namespace
}  // namespace bowsprit
