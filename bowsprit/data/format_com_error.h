#pragma once
// The catch routine of every member that catches a COM error.
#include <string>

#include "platform/com/variant.h"

namespace bowsprit {

// Composes the report of a caught COM error ("\tCode = %08lx Msg: ... Source: ...
// Description: ...") and outputs nothing: a failing member goes on with its default result and
// leaves no trace. The text is returned so that it can be checked.
std::wstring FormatComError(const platform::com::ComError& e);

}  // namespace bowsprit
