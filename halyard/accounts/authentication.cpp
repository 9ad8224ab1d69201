// The credential step of a login: the login-time window, then an operating-system logon through
// PAM (with the home folder from the passwd database) or the stored password.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "halyard/accounts/ftp_user.h"
#include "halyard/common/message_digest.h"
#include "halyard/common/text_codec.h"
#include "halyard/accounts/server_values.h"
#include "halyard/vfs/folder_data.h"
#include "keelson/accounts/account_rows.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"

namespace halyard {

namespace text = platform::text;
namespace security = platform::security;

namespace {

std::mutex g_settingsLock;
std::function<CAuthenticationSettings()> g_settingsSource;

const wchar_t* const kDayNames[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                    L"Thursday", L"Friday", L"Saturday"};

// SHA-256 of the bytes: equal inputs give equal digests, and comparing two digests takes the
// same time whatever the inputs' lengths and contents.
bool Sha256(const std::string& bytes, unsigned char (&out)[32]) {
  unsigned int n = 0;
  return EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

bool EqualSecret(const std::wstring& stored, const std::wstring& typed, bool caseSensitive) {
  const std::string a = text::ToUtf8(caseSensitive ? stored : text::ToUpper(stored));
  const std::string b = text::ToUtf8(caseSensitive ? typed : text::ToUpper(typed));
  unsigned char da[32], db[32];
  if (!Sha256(a, da) || !Sha256(b, db)) return false;
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

template <typename Digest>
void DigestOf(const std::string& bytes, uint8_t* out);

template <>
void DigestOf<CMD5>(const std::string& bytes, uint8_t* out) {
  CMD5 md5;
  md5.Init();
  md5.Update(bytes.data(), static_cast<uint32_t>(bytes.size()));
  md5.Final(out);
}

template <>
void DigestOf<CSHA1>(const std::string& bytes, uint8_t* out) {
  CSHA1 sha;
  sha.Update(bytes.data(), static_cast<uint32_t>(bytes.size()));
  sha.Final();
  sha.GetHash(out);
}

// The stored Base64 digest against the digests of the password's ANSI bytes and of its UTF-16LE
// bytes. Both are always computed and compared, in constant time. The stored digests were made
// of Windows-1252 bytes, whatever the locale of this machine.
template <typename Digest>
bool MatchesStoredDigest(const std::wstring& stored, const std::wstring& password) {
  constexpr size_t L = Digest::kDigestLength;
  std::vector<uint8_t> decoded(stored.size() + 1, 0);
  size_t length = 0;
  if (!Base64DecodeToBuffer(stored, decoded.data(), decoded.size(), length) || length != L) return false;
  uint8_t ansi[L], utf16[L];
  DigestOf<Digest>(text::ToWindows1252(password), ansi);
  DigestOf<Digest>(text::ToUtf16Le(password), utf16);
  const int a = CRYPTO_memcmp(decoded.data(), ansi, L);
  const int u = CRYPTO_memcmp(decoded.data(), utf16, L);
  return (a == 0) | (u == 0);
}

// The root now maps the user's home folder: its rights, and the tree's set of mapped physical
// folders rebuilt, so that the new folder counts as inside the account's tree.
void UseAsHomeFolder(CFolderData& root, const std::wstring& path) {
  root.m_strName = path;
  root.m_dwFilePermissions |= FILE_PERMISSION_READ | FILE_PERMISSION_WRITE | FILE_PERMISSION_APPEND |
                              FILE_PERMISSION_DELETE | FILE_PERMISSION_RENAME;
  root.m_dwFolderPermissions |= FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE | FOLDER_PERMISSION_REMOVE;
  root.SealMappedFolders();
}

}  // namespace

void SetAuthenticationSettingsSource(std::function<CAuthenticationSettings()> source) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_settingsSource = std::move(source);
}

CAuthenticationSettings GetAuthenticationSettings() {
  std::function<CAuthenticationSettings()> source;
  {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    source = g_settingsSource;
  }
  if (source) return source();
  CAuthenticationSettings settings;
  if (const CServerValueSource* server = ServerValueSource()) server->authenticationSettings(settings);
  return settings;
}

bool CFTPUser::IsUnsafeLoginName(const std::wstring& name) {
  if (name.empty() || name.find(L"..") != std::wstring::npos) return true;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
  return false;
}

bool CFTPUser::CheckLoginWindow(const CLoginTimeGrid& grid, int day, int hour, std::wstring& errorText) {
  if (day < 0 || day > 6 || hour < 0 || hour > 23) return false;
  if (grid[day][hour]) return true;
  const wchar_t* word = nullptr;
  int foundDay = 0, foundHour = 0;
  for (int d = day; d <= 6 && !word; ++d)
    for (int h = d == day ? hour : 0; h <= 23; ++h)
      if (grid[d][h] == 1) {
        word = L"this", foundDay = d, foundHour = h;
        break;
      }
  for (int d = 0; d <= day && !word; ++d)
    for (int h = 0; h <= (d == day ? hour : 23); ++h)
      if (grid[d][h] == 1) {
        word = L"next", foundDay = d, foundHour = h;
        break;
      }
  if (!word) errorText = L"Login permission denied. You cannot login at this time";
  else
    errorText = text::Format(L"Login permission denied. Your next available login window is %s %s at %02d:00 hours",
                             word, kDayNames[foundDay], foundHour);
  return false;
}

bool CFTPUser::IsLoginNameBlocked(const std::wstring& userName) const {
  if (!ENABLE_LOGIN_RULES) return false;
  bool result = BLOCK_UNLISTED_LOGINNAMES != 0;
  CLockResource lock(m_loginRuleLock);
  // Blocking rules win over allowing ones, whatever the letter case of either.
  for (const auto& [name, type] : m_loginNameRules)
    if (type != 0 && text::EqualsNoCase(name, userName)) return true;
  for (const auto& [name, type] : m_loginNameRules)
    if (type != 1 && text::EqualsNoCase(name, userName)) {
      result = false;
      break;
    }
  return result;
}

std::wstring CFTPUser::FindBackupDomainController() const { return {}; }

bool CFTPUser::Authenticate(const std::wstring& userName, const std::wstring& password, std::wstring& errorText) {
  if (USE_LOGIN_RESTRICTIONS) {
    platform::com::DateParts now;
    if (!platform::com::DateToParts(platform::com::NowLocal(), now)) return false;
    if (!CheckLoginWindow(m_loginTimeGrid, now.dayOfWeek, now.hour, errorText)) return false;
  }
  CloseLogonToken();
  const CAuthenticationSettings settings = GetAuthenticationSettings();

  if (OS_AUTHENTICATION) {
    // The typed name reaches the passwd database and, for some accounts, a path: refuse what
    // could change either, and log on with the spelling the database itself returns.
    if (IsUnsafeLoginName(userName)) return false;
    if (ACCOUNT_TYPE == 2 && IsLoginNameBlocked(userName)) return false;
    if (ACCOUNT_TYPE == 2 && AUTHENTICATION_SERVER.empty()) AUTHENTICATION_SERVER = L".";
    security::UserRecord record;
    if (!security::LookupUser(userName, record)) return false;
    const std::wstring canonical = text::FromUtf8(record.name);
    if (IsUnsafeLoginName(canonical)) return false;
    security::LogonToken token;
    if (security::LogonUser(canonical, password, token, settings.logonService) != security::kLogonOk || !token.valid)
      return false;
    if (IMPERSONATE_CLIENT) SetLogonToken(token);
    if (ACCOUNT_TYPE != 2) return true;

    SetAccountName(canonical);
    CFolderData& root = *m_rootFolderData;
    switch (HOME_FOLDER_TYPE) {
      case 1: {
        std::wstring path = root.GetName();
        if (path.empty() || path.back() != L'/') path += L'/';
        path += canonical;
        // Made for the user and owned by them, so that the session can work in it.
        std::error_code ec;
        const std::string p = text::ToUtf8(path);
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
          security::CreateUserDirectory(p, token.uid, token.gid);
        UseAsHomeFolder(root, path);
        return true;
      }
      case 2: return true;
      default: {
        if (record.home.empty()) {
          errorText = L"User home folder in NT Database not set";
          CloseLogonToken();
          return false;
        }
        UseAsHomeFolder(root, text::FromUtf8(record.home));
        return true;
      }
    }
  }

  const bool nameMatches = settings.caseSensitiveUserName ? NAME == userName : text::EqualsNoCase(NAME, userName);
  if (ALLOW_ANONYMOUS) return nameMatches;
  switch (PASSWORD_FORMAT) {
    case 0: {
      const bool passwordMatches = EqualSecret(PASSWORD, password, settings.caseSensitivePassword);
      return nameMatches && passwordMatches;
    }
    case 1:
      if (!nameMatches || PASSWORD.empty()) return false;
      return MatchesStoredDigest<CMD5>(PASSWORD, password);
    case 2:
      if (!nameMatches || PASSWORD.empty()) return false;
      return MatchesStoredDigest<CSHA1>(PASSWORD, password);
    default: return false;
  }
}

std::wstring StoredPasswordForm(const std::wstring& password, int32_t format) {
  return keelson::accounts::StoredPasswordForm(password, format);
}

}  // namespace halyard
