#pragma once
// The control connection speaks Telnet (RFC 959, section 4): clients put Telnet commands in it,
// above all "interrupt process" and "data mark" before an ABOR. CTelnetFilter takes them out of
// the received bytes before lines are cut, so that only the command text remains.
#include <cstddef>
#include <cstdint>
#include <string>

namespace halyard {

class CTelnetFilter {
 public:
  static constexpr unsigned char kIAC = 255;

  // Appends the data bytes among `data` to `out`: IAC IAC is one data byte 255; IAC with WILL,
  // WONT, DO or DONT and its option (three bytes) and IAC with any other command (two bytes) are
  // dropped. A sequence split across calls is completed by the next call.
  void Filter(const char* data, size_t length, std::string& out);
  // Forgets a sequence begun but not completed.
  void Reset() { m_state = State::kData; }

 private:
  enum class State : uint8_t { kData, kCommand, kOption };
  State m_state = State::kData;
};

}  // namespace halyard
