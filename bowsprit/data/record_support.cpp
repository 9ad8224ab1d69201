#include "bowsprit/data/record_support.h"

#include <filesystem>
#include <system_error>

#include "bowsprit/data/database_core.h"
#include "platform/text/text.h"

namespace bowsprit {

namespace db = platform::db;
namespace com = platform::com;

bool OpenConfiguredConnection(const std::wstring& connectionString, db::Connection& out, bool emptyIsConfigured) {
  const std::wstring configured = GetConnectionString();
  if (connectionString.empty() ? !emptyIsConfigured : connectionString != configured) return false;
  out = OpenDatabaseConnection(configured);
  return true;
}

com::Variant NewRowID(const db::Connection& connection) {
  com::Variant id = GetLastIdentity(&connection);
  if (id.IsNullOrEmpty()) throw com::ComError(com::E_FAIL, L"Bowsprit", L"The new row has no ID.");
  return com::Variant::I4(id.ToInt32());
}

void MakeFolderIfMissing(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::path p(platform::text::ToUtf8(path));
  if (!std::filesystem::exists(p, ec)) std::filesystem::create_directory(p, ec);
}

}  // namespace bowsprit
