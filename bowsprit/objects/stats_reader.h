#pragma once
// The server object's reading of the FTP service's live figures in the statistics map
// "VIVIZ-SERVER-DATA" (its layout and reader: keelson/runtime/shared), which the service creates
// and writes; this side only opens and reads it.
#include <optional>

#include "keelson/runtime/shared/server_data_map.h"
#include "platform/com/type_table.h"

namespace bowsprit {

class CStatsReader {
 public:
  // Tries once to open the map.
  CStatsReader();

  // Opens the map unless the view is open and still the one its name names; a map whose name
  // was removed or given to a new map (the service restarted) is opened again. True when open.
  bool MapServerData();

  // True for the DISPIDs of the properties that read the map.
  static bool Serves(platform::com::DISPID dispid);
  // Reads one property: S_OK with the field; without the map the property's own answer (S_FALSE
  // for most, S_OK with 0.0 for the bandwidths).
  platform::com::HRESULT Get(platform::com::DISPID dispid, std::optional<platform::com::Variant>& result);

 private:
  keelson::serverdata::CServerDataReader m_view;
};

}  // namespace bowsprit
