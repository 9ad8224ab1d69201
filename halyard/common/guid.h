#pragma once
// Random GUID texts for names and keys.
#include <string>

namespace halyard {

// A new random GUID as "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::wstring CreateGuidString();

}  // namespace halyard
