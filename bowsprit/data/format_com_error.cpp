#include "bowsprit/data/format_com_error.h"

#include "platform/text/text.h"

namespace bowsprit {

std::wstring FormatComError(const platform::com::ComError& e) {
  std::wstring text =
      platform::text::Format(L"\tCode = %08lx", static_cast<unsigned long>(static_cast<uint32_t>(e.HResult())));
  text += L" Msg: ";
  text += e.ErrorMessage();
  text += L" Source: ";
  text += e.Source();
  text += L" Description: ";
  text += e.Description();
  return text;
}

}  // namespace bowsprit
