/*
 * Answers property reads by DISPID from one table that ties each DISPID to an offset in the shared
 * map, a field kind and a fallback. Get finds the row, makes sure the view is open and converts
 * the field by its kind; without the map the same kind picks the fallback value and the result
 * code. Serves searches the same table, so a new row is enough to make a property both accepted
 * and readable.
 */
#include "bowsprit/objects/stats_reader.h"

#include <cstdint>

namespace bowsprit {

namespace com = platform::com;
namespace layout = keelson::serverdata;

namespace {

// NotListening and SiteOpen both turn a long into a boolean, in opposite senses: a stored 0 reads
// as true for the first and false for the second.
enum class Field { Text, Long, Date, Double, NotListening, SiteOpen };

struct Property {
  com::DISPID dispid;
  std::size_t offset;
  Field field;
  int missing;  // the long answered without the map
};

constexpr com::DISPID kTimeZoneName = 3;

// Only Long rows use the last column: without the map DISPID 6 answers 45 and DISPID 8 answers 0.
// A number absent here, such as 12, gets DISP_E_MEMBERNOTFOUND.
const Property kProperties[] = {
    {1, layout::kOffline, Field::NotListening, 0},  // IsOnline
    {2, layout::kServerName, Field::Text, 0},       // ServerName
    {kTimeZoneName, layout::kTimeZoneName, Field::Text, 0},
    {4, layout::kProgramFolder, Field::Text, 0},     // InstallFolder
    {5, layout::kVersion, Field::Text, 0},           // VersionString
    {6, layout::kFilesDown, Field::Long, 45},        // FilesDownloaded
    {7, layout::kFilesUp, Field::Long, 45},          // FilesUploaded
    {8, layout::kKBDown, Field::Long, 0},            // KBDownloaded
    {9, layout::kKBUp, Field::Long, 0},              // KBUploaded
    {10, layout::kTimeZoneBias, Field::Long, 0},     // TimeZoneBias
    {11, layout::kStartTime, Field::Date, 0},        // StartTime
    {13, layout::kClients, Field::Long, 0},          // ConnectedUsers
    {19, layout::kActiveUploads, Field::Long, 0},    // ActiveUploads
    {20, layout::kActiveDownloads, Field::Long, 0},  // ActiveDownloads
    {49, layout::kSiteOpen, Field::SiteOpen, 0},     // IsSiteOpen
    {72, layout::kCurrentDown, Field::Double, 0},    // DownloadBandwidth
    {73, layout::kPeakDown, Field::Double, 0},       // PeakDownloadBandwidth
    {74, layout::kCurrentUp, Field::Double, 0},      // UploadBandwidth
    {75, layout::kPeakUp, Field::Double, 0},         // PeakUploadBandwidth
};

// The pointer leads into the static table, so it stays valid and is never freed; null means no
// such row.
const Property* Find(com::DISPID dispid) {
  for (const Property& p : kProperties)
    if (p.dispid == dispid) return &p;
  return nullptr;
}

com::Variant Flag(bool value) { return com::Variant::RawBool(value ? com::VARIANT_TRUE : com::VARIANT_FALSE); }

}  // namespace

// The outcome is dropped because a map that is absent now is looked for again by later reads.
CStatsReader::CStatsReader() { MapServerData(); }

bool CStatsReader::MapServerData() { return m_view.Map(); }

bool CStatsReader::Serves(com::DISPID dispid) { return Find(dispid) != nullptr; }

// The result is left unwritten for an unknown DISPID, and for a Date without the map.
com::HRESULT CStatsReader::Get(com::DISPID dispid, std::optional<com::Variant>& result) {
  const Property* p = Find(dispid);
  if (p == nullptr) return com::DISP_E_MEMBERNOTFOUND;
  // The time-zone name reads only a map that another property (or the construction) opened.
  const bool open = p->dispid == kTimeZoneName ? m_view.IsOpen() : MapServerData();
  // Each kind returns inside this block, so the reads below run only on an open view. A new Field
  // value needs a case in both switches.
  if (!open) {
    switch (p->field) {
      case Field::Text: result = com::Variant(L""); return com::S_FALSE;
      case Field::Long: result = com::Variant::I4(p->missing); return com::S_FALSE;
      case Field::Date: return com::S_FALSE;  // the caller's value stays as it passed it
      case Field::Double: result = com::Variant(0.0); return com::S_OK;
      case Field::NotListening:
      case Field::SiteOpen: result = Flag(false); return com::S_FALSE;
    }
  }
  switch (p->field) {
    case Field::Text: result = com::Variant(m_view.Text(p->offset)); break;
    case Field::Long: result = com::Variant::I4(m_view.Int(p->offset)); break;
    case Field::Date: result = com::Variant::Date(m_view.Double(p->offset)); break;
    case Field::Double: result = com::Variant(m_view.Double(p->offset)); break;
    // Only 1 means the server does not listen.
    case Field::NotListening: result = Flag(m_view.Int(p->offset) != 1); break;
    case Field::SiteOpen: result = Flag(m_view.Int(p->offset) != 0); break;
  }
  return com::S_OK;
}

}  // namespace bowsprit
