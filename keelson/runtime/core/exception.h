#pragma once
// The base of the runtime's exception classes. Exceptions are thrown by value and caught by
// reference; a catch site that ends an exception writes its catch line (see se_exception.h).
// It is a std::exception too, so a ladder that ends in `catch (const std::exception&)` cannot let
// a runtime exception (socket, TLS, zlib, ...) slip past it.
#include <exception>
#include <string>

class CException : public std::exception {
 public:
  CException() = default;
  CException(const CException&) = default;
  CException& operator=(const CException&) = default;
  virtual ~CException() = default;

  // The message copied into `buffer` of `maxChars` characters, terminator included. True when it
  // fits; otherwise the buffer holds an empty text and the answer is false. The help context, when
  // asked for, is 0.
  virtual bool GetErrorMessage(wchar_t* buffer, unsigned maxChars, unsigned* helpContext = nullptr) const;

  // The message as catch lines write it: what the buffer form gives in 2048 characters.
  std::wstring GetErrorMessage() const;

  // The message in UTF-8, kept with the exception so the pointer lives as long as it does.
  const char* what() const noexcept override;

 protected:
  // The text of the exception; the base class has none.
  virtual std::wstring MessageText() const { return {}; }

 private:
  mutable std::string m_what;
};
