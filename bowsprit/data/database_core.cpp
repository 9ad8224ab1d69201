/*
 * Reads the database settings, opens connections, runs small statements and makes random
 * identifiers for the data layer. The settings go from config.xml through ReadDatabaseAttribute
 * into the connection string that callers hand to OpenDatabaseConnection. MakeInternalID and
 * MakeRandomText both draw bytes through Random, which turns a failing source into a ComError. The
 * one piece of shared state is the replaceable random source, held in an atomic.
 */
#include "bowsprit/data/database_core.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <pugixml.hpp>
#include <random>

#include "bowsprit/data/format_com_error.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace text = platform::text;
using platform::com::ComError;
using platform::com::Variant;

// Atomic because SetRandomSource may swap the function while another thread is drawing bytes; a
// draw loads the pointer once and calls what it got.
std::atomic<detail::RandomSource> g_random{&detail::SystemRandom};

// The named attribute of config.xml's first DATABASE element in document order, when it is there
// and not empty. The file is parsed anew each time; a missing or malformed file reads as empty.
bool ReadDatabaseAttribute(const char* name, std::wstring& value) {
  try {
    pugi::xml_document doc;
    const std::string path = text::ToUtf8(platform::sysinfo::BesideProgram(L"config.xml"));
    // Resetting after a failed load drops whatever was parsed before the error, so half a file
    // cannot supply a setting.
    if (!doc.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) doc.reset();
    pugi::xml_node db = doc.find_node([](const pugi::xml_node& n) {
      return n.type() == pugi::node_element && std::strcmp(n.name(), "DATABASE") == 0;
    });
    // The early returns leave value untouched. GetServerIdentifier depends on this, as it puts
    // "UNIVERSAL" there before the call.
    if (!db) return false;
    pugi::xml_attribute a = db.attribute(name);
    if (!a || !*a.value()) return false;
    value = text::FromUtf8(a.value());
    return true;
  } catch (const std::exception&) {
    return false;  // as the DOM's errors are: the default stays
  }
}

ComError NoRandomData() {
  return ComError(platform::com::E_FAIL, L"Bowsprit", L"The system's random source gave no data.");
}

void Random(void* buffer, std::size_t size) {
  if (!g_random.load()(buffer, size)) throw NoRandomData();
}

}  // namespace

namespace detail {

bool SystemRandom(void* buffer, std::size_t size) {
  try {
    // The constructor throws when the standard library does not know this source name, and the
    // catch below turns that into false.
    std::random_device source("getentropy");
    auto* out = static_cast<unsigned char*>(buffer);
    while (size) {
      const unsigned int word = source();
      // The last word may be used in part: with 4-byte words, a size of 10 copies 4, 4 and then 2
      // bytes, never past the buffer's end.
      const std::size_t n = size < sizeof word ? size : sizeof word;
      std::memcpy(out, &word, n);
      out += n;
      size -= n;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A null argument puts SystemRandom back, so the stored pointer is never null and Random can call
// it unchecked.
RandomSource SetRandomSource(RandomSource source) { return g_random.exchange(source ? source : &SystemRandom); }

}  // namespace detail

std::wstring GetConnectionString() {
  std::wstring result;
  ReadDatabaseAttribute("ConnectionString", result);
  if (result.empty() || text::EqualsNoCase(result, L"Default"))
    result = text::Format(L"Provider=Microsoft.Jet.OLEDB.4.0; data source=%s",
                          platform::sysinfo::BesideProgram(L"orvik.mdb").c_str());
  return result;
}

std::wstring GetServerIdentifier() {
  std::wstring result = L"UNIVERSAL";
  ReadDatabaseAttribute("ServerIdentifier", result);
  return result;
}

db::Connection OpenDatabaseConnection(const std::wstring& connectionString) {
  db::Connection connection;
  connection.SetOpenExistingOnly(true);
  connection.Open(connectionString, L"", L"");
  // The provider is asked for only once a connection is open, so a SQLOLEDB.1 database is opened
  // twice. The second connection gets its cursor location before Open.
  if (IsSQLOLEDBConnection(&connection)) {
    connection.Close();
    db::Connection client;
    client.SetOpenExistingOnly(true);
    client.SetCursorLocation(db::adUseClient);
    client.Open(connectionString, L"", L"");
    return client;
  }
  return connection;
}

bool IsSQLOLEDBConnection(const db::Connection* connection) {
  if (!connection) throw ComError(platform::com::E_POINTER);
  return text::EqualsNoCase(connection->Provider(), L"SQLOLEDB.1");
}

Variant GetLastIdentity(const db::Connection* connection) {
  Variant id;
  if (!connection) return id;
  try {
    db::Connection c = *connection;  // a handle on the same connection
    // @@IDENTITY belongs to the connection, so the lookup must use the one that did the insert and
    // run before another insert on it.
    db::Recordset rs = c.Execute(L"SELECT @@IDENTITY AS ID", nullptr, db::adCmdText);
    if (!rs.IsEOF()) id = rs.GetValue(L"ID");
    rs.Close();
  } catch (const ComError& e) {
    ReportComError(e);
    // An error in closing the recordset also lands here and discards an ID that was already read.
    id.Clear();
  }
  return id;
}

std::wstring FormatIDText(const Variant& id) {
  if (id.IsNullOrEmpty()) return {};
  return text::Format(L"%d", id.ToInt32());
}

void ExecuteInTransaction(db::Connection* connection, const std::wstring& statement, const std::wstring& operation) {
  (void)operation;
  if (!connection) return;
  // A caller's open transaction is used as it is: beginning another would fail (SQLite) or nest.
  bool own = false;
  // Rollback needs both flags: begun says that this call opened a transaction, and pending that
  // the statement itself was interrupted. In a caller's transaction begun stays false, so a failed
  // statement leaves the rollback to the caller.
  bool begun = false;
  bool pending = false;
  try {
    own = !connection->InTransaction();
    if (own) {
      connection->BeginTrans();
      begun = true;
    }
    pending = true;
    connection->Execute(statement, nullptr, db::adCmdText);
    pending = false;
    if (own) connection->CommitTrans();
  } catch (const ComError& e) {
    ReportComError(e);
    try {
      if (begun && pending) connection->RollbackTrans();
    } catch (const ComError& again) {
      ReportComError(again);
    }
  }
}

std::wstring MakeInternalID() {
  unsigned char b[16];
  Random(b, sizeof b);
  // The masks replace only the marker bits: 0xAB in byte 6 becomes 0x4B, so the third group starts
  // with 4, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Each byte is widened before its shift, as a byte of 0x80 or more moved up by 24 would overflow
  // a signed int.
  const unsigned long d1 = static_cast<unsigned long>(b[0]) << 24 | static_cast<unsigned long>(b[1]) << 16 |
                           static_cast<unsigned long>(b[2]) << 8 | b[3];
  const unsigned d2 = static_cast<unsigned>(b[4] << 8 | b[5]);
  const unsigned d3 = static_cast<unsigned>(b[6] << 8 | b[7]);
  return text::Format(L"%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, b[8], b[9], b[10], b[11], b[12],
                      b[13], b[14], b[15]);
}

std::wstring MakeRandomText(std::size_t count) {
  static constexpr wchar_t kAlphabet[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
  constexpr unsigned kSize = sizeof kAlphabet / sizeof kAlphabet[0] - 1;  // 61
  // 256 % 61 is 12, so the limit is 244 = 4 * 61: each character has exactly four byte values, and
  // bytes 244 to 255 are skipped.
  constexpr unsigned kLimit = 256 - 256 % kSize;  // bytes at or above it would favour the first letters
  std::wstring out;
  out.reserve(count);
  unsigned char buffer[64];
  while (out.size() < count) {
    // Skipped bytes can leave the text short after one buffer, so the outer loop draws again until
    // count is reached. A count of 0 draws nothing.
    Random(buffer, sizeof buffer);
    for (unsigned char c : buffer) {
      if (c >= kLimit) continue;
      out += kAlphabet[c % kSize];
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace bowsprit
