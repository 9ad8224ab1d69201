/*
 * Decides administrator logins and password changes against one salted PBKDF2 hash that the caller
 * owns and passes in by reference. Login and ChangePassword sort an attempt by whether a
 * credential is set and whether it is remote; where a password must match, they ask LockedOut
 * before VerifyPassword and report a mismatch to CountFailure. A successful Login erases the
 * peer's entry. m_lock guards only the peer table, so synchronising the credential is up to the
 * caller.
 */
#include "keelson/admin/admin_login.h"

#include <chrono>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <vector>

#include "keelson/admin/base64_field.h"
#include "platform/text/text.h"

namespace {

// Parse compares this prefix exactly, so changing it makes every hash already stored stop
// matching.
constexpr const wchar_t* kScheme = L"PBKDF2-SHA256";
constexpr size_t kSaltBytes = 16;
// Parse accepts only hashes of exactly this size, so a change rejects those already stored. The
// salt size affects new hashes only, because a stored salt is used at whatever length it decodes
// to.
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

// Hashing and verifying both go through here, so the UTF-8 conversion and digest must stay the
// same for stored hashes to keep matching.
bool Derive(const std::wstring& password, const std::vector<uint8_t>& salt, int iterations, uint8_t* out,
            size_t length) {
  const std::string bytes = platform::text::ToUtf8(password);
  return PKCS5_PBKDF2_HMAC(bytes.data(), static_cast<int>(bytes.size()), salt.data(), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(length), out) == 1;
}

// Keeps empty parts, so a stored form with a trailing "$" splits into five parts and fails Parse's
// count of four.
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

// A steady clock keeps changes to the system time from shortening or stretching a lock-out.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Each call draws a new salt, so the same password gives a different text every time and can only
// be checked with VerifyPassword, not by comparing strings. An empty result means that the random
// source or the derivation failed; Login and ChangePassword test for it before they store
// anything.
std::wstring CAdminLogin::HashPassword(const std::wstring& password, int iterations) {
  std::vector<uint8_t> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  uint8_t hash[kHashBytes];
  if (!Derive(password, salt, iterations, hash, sizeof hash)) return {};
  return platform::text::Format(L"%s$%d$", kScheme, iterations) + Base64EncodeValue(salt) + L"$" +
         Base64EncodeValue(hash, sizeof hash);
}

namespace {

struct ParsedForm {
  int iterations = 0;
  std::vector<uint8_t> salt, hash;
};

bool Parse(const std::wstring& storedForm, ParsedForm& out) {
  const std::vector<std::wstring> parts = Split(storedForm, L'$');
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  out.iterations = static_cast<int>(wcstol(parts[1].c_str(), nullptr, 10));
  out.salt = Base64DecodeValue(parts[2]);
  out.hash = Base64DecodeValue(parts[3]);
  // Text without leading digits parses as 0 iterations and is refused here; the upper bound limits
  // how long one verification can run. The hash size must be checked because VerifyPassword
  // compares kHashBytes bytes without looking at the vector's length.
  return out.iterations > 0 && out.iterations <= 10000000 && !out.salt.empty() && out.hash.size() == kHashBytes;
}

}  // namespace

bool CAdminLogin::VerifyPassword(const std::wstring& password, const std::wstring& storedForm) {
  ParsedForm form;
  if (!Parse(storedForm, form)) return false;
  uint8_t hash[kHashBytes];
  if (!Derive(password, form.salt, form.iterations, hash, sizeof hash)) return false;
  return CRYPTO_memcmp(hash, form.hash.data(), kHashBytes) == 0;
}

bool CAdminLogin::IsStoredForm(const std::wstring& text) {
  ParsedForm form;
  return Parse(text, form);
}

std::wstring CAdminLogin::StoredForm(const std::wstring& credential) {
  if (credential.empty() || IsStoredForm(credential)) return credential;
  return HashPassword(credential);
}

// LockedOut and CountFailure call this with m_lock held, so an injected clock must not call
// Failures or PeerCount, which take the same non-recursive mutex.
uint64_t CAdminLogin::Now() const { return m_clock ? m_clock() : SteadyMs(); }

int CAdminLogin::Failures(const std::wstring& peer) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_peers.find(peer);
  return it == m_peers.end() ? 0 : it->second.failures;
}

size_t CAdminLogin::PeerCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_peers.size();
}

bool CAdminLogin::LockedOut(const std::wstring& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_peers.find(peer);
  // A lockedUntil of 0 means that failures may have been counted but no lock-out is running.
  if (it == m_peers.end() || it->second.lockedUntil == 0) return false;
  if (Now() < it->second.lockedUntil) return true;
  // The lock-out is over: a further failure locks again at once.
  it->second.lockedUntil = 0;
  // With a limit of 5 this leaves 4, so the next CountFailure reaches 5 and starts another full
  // lock-out.
  it->second.failures = kMaxFailures - 1;
  return false;
}

void CAdminLogin::CountFailure(const std::wstring& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  const uint64_t now = Now();
  // Room is made only for a peer not yet in the table; a known one just updates its entry and
  // evicts nobody.
  if (m_peers.size() >= kMaxPeers && m_peers.find(peer) == m_peers.end()) {
    // Full: the peers not locked out are forgotten first, then the one whose lock-out ends first.
    for (auto it = m_peers.begin(); it != m_peers.end();) {
      // A peer that was never locked has lockedUntil 0, so it is dropped here too and its count
      // starts again from nothing.
      if (it->second.lockedUntil <= now) it = m_peers.erase(it);
      else ++it;
    }
    if (m_peers.size() >= kMaxPeers) {
      auto first = m_peers.begin();
      for (auto it = m_peers.begin(); it != m_peers.end(); ++it)
        if (it->second.lockedUntil < first->second.lockedUntil) first = it;
      m_peers.erase(first);
    }
  }
  PeerFailures& f = m_peers[peer];
  // The fifth failure at time 1000 locks the peer until 61000; LockedOut lets it try again from
  // exactly that moment.
  if (++f.failures >= kMaxFailures) f.lockedUntil = now + kLockoutMs;
}

void CAdminLogin::ClearFailures(const std::wstring& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_peers.erase(peer);
}

CAdminLogin::Outcome CAdminLogin::Login(const std::wstring& given, bool remote, std::wstring& credential,
                                        const Store& store, const std::wstring& peer) {
  Outcome out;
  // An empty password is never hashed or counted as a failure: it succeeds only for a local login
  // while no credential is set.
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
    if (!LockedOut(peer)) {
      out.authenticated = VerifyPassword(given, credential);
      if (!out.authenticated) CountFailure(peer);
    }
  } else if (remote) {
    out.text = kTextNoRemoteSet;
  } else {
    // The first credential: written to the database; a failed write is recorded by the store and
    // does not change the outcome.
    const std::wstring stored = HashPassword(given);
    // If hashing failed, the credential stays unset and the attempt ends with the general failure
    // text.
    if (!stored.empty()) {
      if (store) store(stored);
      credential = stored;
      out.authenticated = true;
    }
  }
  if (out.authenticated) {
    ClearFailures(peer);
    out.code = kReportSucceeded;
    out.text = kTextSucceeded;
  } else {
    out.code = kReportFailed;
    // Reached without a text after a wrong password, during a lock-out or when hashing failed, so
    // these three look the same to the client.
    if (out.text.empty()) out.text = kTextInvalid;
  }
  return out;
}

bool CAdminLogin::ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool remote,
                                 std::wstring& credential, const Store& store, const std::wstring& peer) {
  if (remote) return false;
  if (!credential.empty()) {
    if (LockedOut(peer)) return false;
    if (!VerifyPassword(oldPassword, credential)) {
      CountFailure(peer);
      return false;
    }
  } else if (!oldPassword.empty()) {
    // With no credential set there is nothing to match, so a non-empty old password is refused
    // without counting a failure.
    return false;
  }
  // An empty new password removes the credential.
  const std::wstring stored = newPassword.empty() ? std::wstring() : HashPassword(newPassword);
  // Unlike a first login, a change needs a store that reports success; otherwise the old
  // credential stays in force. The first test tells a failed hash from the deliberate empty text
  // that removes the credential.
  if ((!newPassword.empty() && stored.empty()) || !store || !store(stored)) return false;
  credential = stored;
  return true;
}
