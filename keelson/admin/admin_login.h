#pragma once
// The administrator login: who may log in how, and the administrator credential.
//
// The credential is kept as a salted PBKDF2 hash (OpenSSL, SHA-256) of the text the
// administration client sends, never as that text; a login compares in constant time. Failed
// logins are counted per peer (the caller names it: its address, and on loopback the user of its
// socket): after kMaxFailures in a row every further attempt of that peer is refused, unchecked,
// for kLockoutMs, so the credential cannot be guessed at link speed, while any other peer (the
// owner) logs in as before. At most kMaxPeers peers are remembered; when more come, those not
// locked out are forgotten first. A local administrator
// (loopback only, see CIPCServerSocket::IsLocal) needs no password while none is set; the first
// credential can only be set locally.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class CAdminLogin {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr uint32_t kLockoutMs = 60000;
  static constexpr int kIterations = 100000;
  static constexpr size_t kMaxPeers = 4096;

  // The answers of the report message (SRVRPT_CODE 1 success, 2 failure).
  static constexpr int32_t kReportSucceeded = 1;
  static constexpr int32_t kReportFailed = 2;

  struct Outcome {
    bool authenticated = false;
    int32_t code = kReportFailed;
    std::wstring text;
  };

  // Writes a new credential (its stored form) to the database; false when it was not written.
  using Store = std::function<bool(const std::wstring& storedForm)>;

  // The stored form of a password: "PBKDF2-SHA256$<iterations>$<salt>$<hash>" (Base64 parts).
  static std::wstring HashPassword(const std::wstring& password, int iterations = kIterations);
  // Whether the password matches the stored form, in constant time. A stored text in no known
  // form matches nothing: it is never taken as the password itself.
  static bool VerifyPassword(const std::wstring& password, const std::wstring& storedForm);
  // Whether a text is a stored form (a well-formed hash).
  static bool IsStoredForm(const std::wstring& text);
  // The stored form of a credential given in whatever form: a stored form stays as it is, an
  // empty text (no credential) stays empty, any other text is taken as the password and hashed.
  // Every path that writes the credential writes this.
  static std::wstring StoredForm(const std::wstring& credential);

  // One login attempt. `credential` is the stored form held by the server (empty: none is set);
  // a first local login with a password sets it: `store` writes it and `credential` takes it.
  // `peer` names who tries, for the count of failures.
  Outcome Login(const std::wstring& given, bool remote, std::wstring& credential, const Store& store,
                const std::wstring& peer = {});
  // A password change by a local administrator whose old password matches. The new credential
  // is written first and taken only when it has been: true then, false otherwise.
  bool ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool remote,
                      std::wstring& credential, const Store& store, const std::wstring& peer = {});

  // For tests: the time source in ms (monotonic).
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  int Failures(const std::wstring& peer = {}) const;
  size_t PeerCount() const;

 private:
  struct PeerFailures {
    int failures = 0;
    uint64_t lockedUntil = 0;
  };
  uint64_t Now() const;
  bool LockedOut(const std::wstring& peer);
  void CountFailure(const std::wstring& peer);
  void ClearFailures(const std::wstring& peer);

  mutable std::mutex m_lock;
  std::unordered_map<std::wstring, PeerFailures> m_peers;
  std::function<uint64_t()> m_clock;
};
