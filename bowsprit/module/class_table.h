#pragma once
// Bowsprit's identity and the type table of its seventeen classes: CLSIDs, ProgIDs, interfaces,
// factories and the names registration writes. Each class's members are declared beside the
// class's own code as it comes; the table holds what exists.
#include <string>

#include "platform/com/type_table.h"

namespace bowsprit {

// The service name, which is also the event-log source and the display name.
inline constexpr const wchar_t* kServiceName = L"Bowsprit";
// The AppID, equal to the type library's LIBID.
inline constexpr const wchar_t* kAppId = L"{D2E01F68-B7F1-421F-B3D6-631A33705820}";
inline constexpr const wchar_t* kTypeLibHelp = L"Bowsprit 1.0 Type Library";

// What registration writes for a class beyond its type-table entry.
struct ClassRegistration {
  std::wstring clsid;
  std::wstring friendlyName;    // "CTest Object"
  std::wstring threadingModel;  // "apartment" or "both"
};

// The table of every class (built once, shared by the server and registration).
const platform::com::TypeTable& ClassTable();
// The registration names of a class of the table, by CLSID.
const ClassRegistration& RegistrationOf(const std::wstring& clsid);

}  // namespace bowsprit
