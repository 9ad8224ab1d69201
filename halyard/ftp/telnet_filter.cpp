#include "halyard/ftp/telnet_filter.h"

namespace halyard {

namespace {
constexpr unsigned char kWILL = 251, kDONT = 254;
}  // namespace

void CTelnetFilter::Filter(const char* data, size_t length, std::string& out) {
  size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (m_state) {
      case State::kData: {
        // Copy the run of plain bytes up to the next IAC in one go.
        size_t j = i;
        while (j < length && static_cast<unsigned char>(data[j]) != kIAC) ++j;
        out.append(data + i, j - i);
        if (j < length) m_state = State::kCommand;
        i = j + 1;
        continue;
      }
      case State::kCommand:
        if (c == kIAC) out.push_back(static_cast<char>(kIAC));  // an escaped data byte
        m_state = c >= kWILL && c <= kDONT ? State::kOption : State::kData;
        break;
      case State::kOption: m_state = State::kData; break;
    }
    ++i;
  }
}

}  // namespace halyard
