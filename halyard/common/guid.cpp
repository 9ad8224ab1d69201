/*
 * Turns 16 random bytes from the kernel into a GUID text; an empty result means that no random
 * bytes could be had.
 */
#include "halyard/common/guid.h"

#include <sys/random.h>

#include "platform/text/text.h"

namespace halyard {

namespace text = platform::text;

std::wstring CreateGuidString() {
  unsigned char b[16] = {};
  size_t got = 0;
  // One call may deliver fewer bytes than asked for, so the next fills in behind them.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  bool zero = true;
  for (unsigned char c : b) zero = zero && c == 0;
  if (zero) return {};
  const uint32_t d1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  // Joined high byte first: b[6] = 0x4A and b[7] = 0x1F print as "4a1f", version digit in front.
  const unsigned d2 = static_cast<unsigned>(b[4] << 8 | b[5]), d3 = static_cast<unsigned>(b[6] << 8 | b[7]);
  return text::Format(L"%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(d1), d2, d3,
                      b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace halyard
