#pragma once
// The administrator login: who may log in how, and the administrator credential.
//
// The credential is kept as a salted PBKDF2 hash (OpenSSL, SHA-256) of the text the
// administration client sends, never as that text; a login compares in constant time. Failed
// logins are counted: after kMaxFailures in a row every further attempt is refused, unchecked,
// for kLockoutMs, so the credential cannot be guessed at link speed. A local administrator
// (loopback only, see CIPCServerSocket::IsLocal) needs no password while none is set; the first
// credential can only be set locally.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CAdminLogin {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr uint32_t kLockoutMs = 60000;
  static constexpr int kIterations = 100000;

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
  static std::wstring HashPassword(const std::wstring& password);
  // Whether the password matches the stored form, in constant time for a stored hash. A stored
  // text in no known form (written by an older release) is compared as the text itself.
  static bool VerifyPassword(const std::wstring& password, const std::wstring& storedForm);

  // One login attempt. `credential` is the stored form held by the server (empty: none is set);
  // a first local login with a password sets it: `store` writes it and `credential` takes it.
  Outcome Login(const std::wstring& given, bool remote, std::wstring& credential, const Store& store);
  // A password change by a local administrator whose old password matches. The new credential
  // is written first and taken only when it has been: true then, false otherwise.
  bool ChangePassword(const std::wstring& oldPassword, const std::wstring& newPassword, bool remote,
                      std::wstring& credential, const Store& store);

  // For tests: the time source in ms (monotonic).
  void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }
  int Failures() const;

 private:
  bool LockedOut();
  void CountFailure();
  void ClearFailures();

  mutable std::mutex m_lock;
  int m_failures = 0;
  uint64_t m_lockedUntil = 0;
  std::function<uint64_t()> m_clock;
};
