#include "keelson/admin/admin_login.h"

#include <chrono>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "keelson/admin/base64_field.h"
#include "platform/text/text.h"

namespace {

constexpr const wchar_t* kScheme = L"PBKDF2-SHA256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

const wchar_t* const kTextSucceeded = L"Login as Administrator succeeded";
const wchar_t* const kTextInvalid = L"Login as Administrator failed. Invalid Password";
const wchar_t* const kTextRemoteNoPassword =
    L"You are attempting to login remotely without a password. Your login was denied.";
const wchar_t* const kTextLocalNoPassword =
    L"Administrator password has been set and you are attempting to login without a password.|If you have "
    L"misplaced your password please use Orvik Helper to Reset the admin password|Your login was denied.";
const wchar_t* const kTextRemoteNotPermitted = L"Login as Administrator failed. Remote login not permitted";
const wchar_t* const kTextNoRemoteSet = L"Login as Administrator failed. Admin passwords cannot be set remotely";

bool Derive(const std::wstring& password, const std::vector<uint8_t>& salt, int iterations, uint8_t* out,
            size_t length) {
  const std::string bytes = platform::text::ToUtf8(password);
  return PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt.data(), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(length), out) == 1;
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = text.find(separator, start);
    parts.push_back(text.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
    if (cut == std::wstring::npos) return parts;
    start = cut + 1;
  }
}

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::wstring CAdminLogin::HashPassword(const std::wstring& password) {
  std::vector<uint8_t> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  uint8_t hash[kHashBytes];
  if (!Derive(password, salt, kIterations, hash, sizeof hash)) return {};
  return platform::text::Format(L"%s$%d$", kScheme, kIterations) + Base64EncodeValue(salt) + L"$" +
         Base64EncodeValue(hash, sizeof hash);
}

bool CAdminLogin::VerifyPassword(const std::wstring& password, const std::wstring& storedForm) {
  const std::vector<std::wstring> parts = Split(storedForm, L'$');
  if (parts.size() == 4 && parts[0] == kScheme) {
    const int iterations = static_cast<int>(wcstol(parts[1].c_str(), nullptr, 10));
    const std::vector<uint8_t> salt = Base64DecodeValue(parts[2]);
    const std::vector<uint8_t> expected = Base64DecodeValue(parts[3]);
    if (iterations <= 0 || iterations > 10000000 || salt.empty() || expected.size() != kHashBytes) return false;
    uint8_t hash[kHashBytes];
    if (!Derive(password, salt, iterations, hash, sizeof hash)) return false;
    return CRYPTO_memcmp(hash, expected.data(), kHashBytes) == 0;
  }
  // An older stored text: the same bytes, compared without an early end.
  const std::string a = platform::text::ToUtf8(password);
  const std::string b = platform::text::ToUtf8(storedForm);
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int CAdminLogin::Failures() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_failures;
}

bool CAdminLogin::LockedOut() {
  std::lock_guard<std::mutex> lock(m_lock);
  const uint64_t now = m_clock ? m_clock() : SteadyMs();
  if (m_lockedUntil == 0) return false;
  if (now < m_lockedUntil) return true;
  // The lock-out is over: a further failure locks again at once.
  m_lockedUntil = 0;
  m_failures = kMaxFailures - 1;
  return false;
}

void CAdminLogin::CountFailure() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (++m_failures >= kMaxFailures) m_lockedUntil = (m_clock ? m_clock() : SteadyMs()) + kLockoutMs;
}

void CAdminLogin::ClearFailures() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failures = 0;
  m_lockedUntil = 0;
}

CAdminLogin::Outcome CAdminLogin::Login(const std::wstring& given, bool remote, std::wstring& credential,
                                        const Store& store) {
  Outcome out;
  if (given.empty()) {
    if (!credential.empty()) {
      out.text = remote ? kTextRemoteNoPassword : kTextLocalNoPassword;
    } else if (remote) {
      out.text = kTextRemoteNotPermitted;
    } else {
      out.authenticated = true;
    }
  } else if (!credential.empty()) {
    // While locked out nothing is checked, so guessing gains nothing; the answer is the same.
    if (!LockedOut()) {
      out.authenticated = VerifyPassword(given, credential);
      if (!out.authenticated) CountFailure();
    }
  } else if (remote) {
    out.text = kTextNoRemoteSet;
  } else {
    // The first credential: written to the database; a failed write is recorded by the store and
    // does not change the outcome.
    const std::wstring stored = HashPassword(given);
    if (!stored.empty()) {
      if (store) store(stored);
      credential = stored;
      out.authenticated = true;
    }
  }
  if (out.authenticated) {
    ClearFailures();
    out.code = kReportSucceeded;
    out.text = kTextSucceeded;
  } else {
    out.code = kReportFailed;
    if (out.text.empty()) out.text = kTextInvalid;
  }
  return out;
}

bool CAdminLogin::ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool remote,
                                 std::wstring& credential, const Store& store) {
  if (remote) return false;
  if (!credential.empty()) {
    if (LockedOut()) return false;
    if (!VerifyPassword(oldPassword, credential)) {
      CountFailure();
      return false;
    }
  } else if (!oldPassword.empty()) {
    return false;
  }
  // An empty new password removes the credential.
  const std::wstring stored = newPassword.empty() ? std::wstring() : HashPassword(newPassword);
  if ((!newPassword.empty() && stored.empty()) || !store || !store(stored)) return false;
  credential = stored;
  return true;
}
