#include "bowsprit/objects/stats_reader.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/text/encoding.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

constexpr const wchar_t* kMapName = L"VIVIZ-SERVER-DATA";
constexpr std::size_t kMapSize = 13392;
constexpr std::size_t kTextSize = 1024;

enum class Field { Text, Long, Date, Double, NotListening, SiteOpen };

struct Property {
  com::DISPID dispid;
  std::size_t offset;
  Field field;
  int missing;  // the long answered without the map
};

constexpr com::DISPID kTimeZoneName = 3;

const Property kProperties[] = {
    {1, 13312, Field::NotListening, 0},  // IsOnline
    {2, 0, Field::Text, 0},              // ServerName
    {kTimeZoneName, 2048, Field::Text, 0},
    {4, 3072, Field::Text, 0},        // InstallFolder
    {5, 1024, Field::Text, 0},        // VersionString
    {6, 13320, Field::Long, 45},      // FilesDownloaded
    {7, 13324, Field::Long, 45},      // FilesUploaded
    {8, 13328, Field::Long, 0},       // KBDownloaded
    {9, 13332, Field::Long, 0},       // KBUploaded
    {10, 13344, Field::Long, 0},      // TimeZoneBias
    {11, 13348, Field::Date, 0},      // StartTime
    {13, 13316, Field::Long, 0},      // ConnectedUsers
    {19, 13340, Field::Long, 0},      // ActiveUploads
    {20, 13336, Field::Long, 0},      // ActiveDownloads
    {49, 13356, Field::SiteOpen, 0},  // IsSiteOpen
    {72, 13376, Field::Double, 0},    // DownloadBandwidth
    {73, 13360, Field::Double, 0},    // PeakDownloadBandwidth
    {74, 13384, Field::Double, 0},    // UploadBandwidth
    {75, 13368, Field::Double, 0},    // PeakUploadBandwidth
};

const Property* Find(com::DISPID dispid) {
  for (const Property& p : kProperties)
    if (p.dispid == dispid) return &p;
  return nullptr;
}

template <typename T>
T ReadAt(const uint8_t* view, std::size_t offset) {
  T value{};
  std::memcpy(&value, view + offset, sizeof value);
  return value;
}

com::Variant Flag(bool value) { return com::Variant::RawBool(value ? com::VARIANT_TRUE : com::VARIANT_FALSE); }

}  // namespace

CStatsReader::CStatsReader() { MapServerData(); }

bool CStatsReader::MapServerData() {
  if (m_view.IsOpen() && m_view.IsCurrent()) return true;
  m_view.Close();
  return m_view.Open(kMapName, kMapSize);
}

bool CStatsReader::Serves(com::DISPID dispid) { return Find(dispid) != nullptr; }

com::HRESULT CStatsReader::Get(com::DISPID dispid, std::optional<com::Variant>& result) {
  const Property* p = Find(dispid);
  if (p == nullptr) return com::DISP_E_MEMBERNOTFOUND;
  // The time-zone name reads only a map that another property (or the construction) opened.
  const bool open = p->dispid == kTimeZoneName ? m_view.IsOpen() : MapServerData();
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
  const uint8_t* view = m_view.Data();
  switch (p->field) {
    case Field::Text: {
      const char* text = reinterpret_cast<const char*>(view + p->offset);
      result = com::Variant(platform::text::FromWindows1252(std::string_view(text, strnlen(text, kTextSize))));
      break;
    }
    case Field::Long: result = com::Variant::I4(ReadAt<int32_t>(view, p->offset)); break;
    case Field::Date: result = com::Variant::Date(ReadAt<double>(view, p->offset)); break;
    case Field::Double: result = com::Variant(ReadAt<double>(view, p->offset)); break;
    // Only 1 means the server does not listen.
    case Field::NotListening: result = Flag(ReadAt<int32_t>(view, p->offset) != 1); break;
    case Field::SiteOpen: result = Flag(ReadAt<int32_t>(view, p->offset) != 0); break;
  }
  return com::S_OK;
}

}  // namespace bowsprit
