// Directory listings: collected from a folder's own directory, its merge folders and its virtual
// folders, filtered, ordered, formatted as LIST, NLST or MLSD lines and written to a private
// listing file that the data channel sends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <pugixml.hpp>

#include "halyard/common/diagnostics.h"
#include "halyard/common/listing_cache.h"
#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/folder_internal.h"
#include "halyard/vfs/listing_workers.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"
#include "platform/fs/write_all.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace text = platform::text;
namespace fs = platform::fs;

namespace {

inline wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

// Whole-name match with "*" (any run) and "?" (one character), without regard to case.
bool Glob(std::wstring_view p, std::wstring_view s) {
  size_t pi = 0, si = 0, star = std::wstring_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == L'?' || (p[pi] != L'*' && Fold(p[pi]) == Fold(s[si])))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = si;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == L'*') ++pi;
  return pi == p.size();
}

// The directory-search meaning of a listing mask: "*" and "*.*" take every name.
bool FindPatternMatches(const std::wstring& pattern, const std::wstring& name) {
  if (pattern == L"*" || pattern == L"*.*") return true;
  return Glob(pattern, name);
}

constexpr double kOleUnixEpoch = 25569.0;  // 1970-01-01 as an OLE date

double OleFromUnix(int64_t secs) { return static_cast<double>(secs) / 86400.0 + kOleUnixEpoch; }

long LocalOffset(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  struct tm lt {};
  if (!::localtime_r(&t, &lt)) return 0;
  return lt.tm_gmtoff;
}

// The local offsets of one listing, kept by the hour: the C library's time zone code takes a lock
// and converts the whole date for each call. An hour whose first and last second have the same
// offset has it throughout (a zone's offset changes at most once within an hour).
class CLocalOffsets {
 public:
  long Of(int64_t secs) {
    const int64_t hour = (secs >= 0 ? secs : secs - 3599) / 3600;
    Slot& slot = m_slots[static_cast<size_t>(hour) % m_slots.size()];
    if (slot.valid && slot.hour == hour) return slot.offset;
    const long first = LocalOffset(hour * 3600), last = LocalOffset(hour * 3600 + 3599);
    if (first != last) return LocalOffset(secs);  // the hour of a change
    slot = Slot{true, hour, first};
    return first;
  }

 private:
  struct Slot {
    bool valid = false;
    int64_t hour = 0;
    long offset = 0;
  };
  std::array<Slot, 64> m_slots{};
};

// The offsets of the listing this thread builds, if any.
thread_local CLocalOffsets* t_listingOffsets = nullptr;

long ListingLocalOffset(int64_t secs) { return t_listingOffsets ? t_listingOffsets->Of(secs) : LocalOffset(secs); }

// For the time one listing is built, its local offsets are kept.
class CListingOffsetsScope {
 public:
  CListingOffsetsScope() : m_saved(t_listingOffsets) { t_listingOffsets = &m_own; }
  ~CListingOffsetsScope() { t_listingOffsets = m_saved; }
  CListingOffsetsScope(const CListingOffsetsScope&) = delete;
  CListingOffsetsScope& operator=(const CListingOffsetsScope&) = delete;

 private:
  CLocalOffsets m_own;
  CLocalOffsets* m_saved;
};

int64_t UnixOf(fs::FileTime t) {
  int64_t s = 0, ns = 0;
  fs::FileTimeToUnix(t, s, ns);
  return s;
}

void AppendNumber(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (n < width) out.append(static_cast<size_t>(width - n), ' ');
  while (n) out += buf[--n];
}

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The UTC calendar fields of a Unix time, by arithmetic (the proleptic Gregorian calendar, as
// gmtime): no call into the C library's time zone code, which takes a lock, for every line.
struct Civil {
  int64_t year;
  int month, day, hour, minute;  // month 0-11
};

Civil CivilFromUnix(int64_t secs) {
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days since 1970-01-01 to year, month, day (0000-03-01 based eras of 400 years).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  c.month = static_cast<int>(m - 1);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  return c;
}

// "%b %d %H:%M", or "%b %d  %Y" more than 180 days away from now (both in UTC).
void AppendDateColumn(std::string& out, int64_t fileSecs, bool local, int64_t now) {
  const int64_t shown = local ? fileSecs + ListingLocalOffset(fileSecs) : fileSecs;
  const Civil c = CivilFromUnix(shown);
  out += kMonths[c.month];
  out += ' ';
  Append2(out, c.day);
  const int64_t diff = fileSecs > now ? fileSecs - now : now - fileSecs;
  const int64_t days = (diff * 2 + 1) / (2 * 86400);  // plus half a second, whole days
  if (days > 180) {
    out += "  ";
    AppendNumber(out, static_cast<uint64_t>(c.year), 0);
  } else {
    out += ' ';
    Append2(out, c.hour);
    out += ':';
    Append2(out, c.minute);
  }
}

void Underscore(std::wstring& s) { std::replace(s.begin(), s.end(), L' ', L'_'); }

// A name as a listing line shows it: control characters (a line break would start a line of its
// own, also in a STAT reply on the control connection) become "?". In UTF-8 a byte below 32 is
// always such a character, never part of another.
void AppendShown(std::string& out, std::string_view name) {
  const size_t at = out.size();
  out.append(name);
  for (size_t i = at; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) < 32) out[i] = '?';
}

std::wstring Shown(const std::wstring& name) {
  std::wstring s = name;
  for (auto& c : s)
    if (c >= 0 && c < 32) c = L'?';
  return s;
}

inline char FoldByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The name order on UTF-8 bytes. Byte order is code-point order in UTF-8, and folding touches
// ASCII letters only, which never occur inside a longer sequence: the order is that of the
// wide names.
// Each name comes folded (fx, fy) and as it is (x, y).
bool NameLessUtf8(std::string_view fx, std::string_view x, std::string_view fy, std::string_view y) {
  const size_t n = std::min(fx.size(), fy.size());
  // memcmp compares as unsigned bytes, which is the code-point order.
  if (const int c = n ? std::memcmp(fx.data(), fy.data(), n) : 0) return c < 0;
  if (fx.size() != fy.size()) return fx.size() < fy.size();
  return x < y;  // names that differ only in case: a fixed order, whatever the directory's
}

}  // namespace

// ---- entries ----

CFolderData::CListingEntry::CListingEntry(fs::FindData data, std::wstring sourceDirectory, int kind)
    : CListingEntry(std::move(data), std::make_shared<const std::wstring>(std::move(sourceDirectory)), kind) {}

CFolderData::CListingEntry::CListingEntry(fs::FindData data, std::shared_ptr<const std::wstring> sourceDirectory,
                                          int kind)
    : m_sortTimeStatus(0),
      m_bUtf8Name(text::IsValidUtf8(data.name)),
      m_pSourceDirectory(std::move(sourceDirectory)),
      m_findData(std::move(data)),
      m_nKind(kind) {
  if (!m_bUtf8Name) m_strName = W(m_findData.name);
}

CFolderData::CListingEntry::CListingEntry(const CFolderData* folder) : m_pFolder(folder), m_nKind(2) {
  m_strName = folder->m_strAlias.empty() ? std::wstring() : folder->m_strAlias.substr(1);
  fs::FileAttributeData d;
  if (fs::QueryAttributes(U8(folder->m_strName), d)) {
    m_sortTimeStatus = 0;
    static_cast<fs::FileAttributeData&>(m_findData) = d;
  }
}

std::string_view CFolderData::CListingEntry::NameUtf8(std::string& scratch) const {
  if (m_bUtf8Name) return m_findData.name;
  scratch = U8(m_strName);
  return scratch;
}

std::wstring CFolderData::CListingEntry::Name() const { return m_bUtf8Name ? W(m_findData.name) : m_strName; }

std::wstring CFolderData::CListingEntry::GetListing(const CFolderData& listed, const CListingContext& context,
                                                    bool mlsd, bool nlst) const {
  std::string line;
  AppendListing(line, listed, context, mlsd, nlst, static_cast<int64_t>(::time(nullptr)));
  return W(line);
}

void CFolderData::CListingEntry::AppendListing(std::string& out, const CFolderData& listed,
                                               const CListingContext& context, bool mlsd, bool nlst,
                                               int64_t now) const {
  std::optional<CFolderSettings> own;  // read only where the context has none
  const CFolderSettings& settings = context.settings ? *context.settings : own.emplace(GetFolderSettings());
  std::string scratch;
  if (nlst && !mlsd) {
    AppendShown(out, NameUtf8(scratch));
    out += "\r\n";
    return;
  }

  const bool isVirtual = m_nKind == 2;
  // The physical path only where something reads it: most lines need none.
  auto physicalPath = [&] { return isVirtual ? m_pFolder->m_strName : CombinePath(*m_pSourceDirectory, Name()); };
  fs::FileAttributeData data = m_findData;
  if (isVirtual && m_sortTimeStatus != 0) data = fs::FileAttributeData{};
  // The owner and group as text only where a line shows a recorded one or the facts take them.
  std::wstring owner, group;
  if (settings.showFileOwnership || mlsd) {
    owner = L"user";
    group = L"group";
  }
  if (settings.showFileOwnership) {
    ExtractOwnerFromStream(physicalPath(), owner, group);
    Underscore(owner);
    Underscore(group);
  }
  const bool isDir = isVirtual || (data.attributes & FILE_ATTRIBUTE_DIRECTORY);

  if (!mlsd) {
    out += isVirtual ? "drwx------" : (isDir ? "drwx------" : "-rwx------");
    out += "   1 ";
    if (settings.showFileOwnership) out += U8(owner);
    else out += "user";
    out += "     ";
    if (settings.showFileOwnership) out += U8(group);
    else out += "group";
    out += ' ';
    AppendNumber(out, isVirtual ? 0 : data.size, 14);
    out += ' ';
    AppendDateColumn(out, UnixOf(data.lastWriteTime), settings.useLocalTimeFileListing, now);
    out += ' ';
    AppendShown(out, NameUtf8(scratch));
    out += "\r\n";
    return;
  }

  CListingContext::Facts f;
  f.type = isDir ? L"dir" : L"file";
  auto ole = [&](fs::FileTime t) {
    const int64_t s = UnixOf(t);
    return OleFromUnix(context.legacyClient ? s + ListingLocalOffset(s) : s);
  };
  const bool timesValid = !isVirtual || m_sortTimeStatus == 0;
  f.created = ole(data.creationTime);
  f.modified = ole(data.lastWriteTime);
  f.accessed = ole(data.lastAccessTime);
  f.createdValid = f.modifiedValid = f.accessedValid = timesValid;
  f.size = isVirtual ? 0 : static_cast<int64_t>(data.size);
  std::wstring& p = f.permissions;
  const uint32_t fileWord = listed.m_dwFilePermissions, folderWord = listed.m_dwFolderPermissions;
  if (isVirtual) {
    const uint32_t vf = m_pFolder->m_dwFilePermissions, vd = m_pFolder->m_dwFolderPermissions;
    if (vf & FILE_PERMISSION_RENAME) p += L'f';
    if (vd & FOLDER_PERMISSION_CREATE) p += L'c';
    if (vd & FOLDER_PERMISSION_REMOVE) p += L'p';
    if (vd & FOLDER_PERMISSION_LIST) p += L'l';
    if (!(vd & FOLDER_PERMISSION_DENY)) p += L'e';
  } else {
    if (fileWord & FILE_PERMISSION_RENAME) p += L'f';
    if (isDir) {
      const std::wstring physical = context.subfolderPermission ? physicalPath() : std::wstring();
      auto right = [&](uint32_t bit, bool& special) {
        bool granted = false;
        special = context.subfolderPermission && context.subfolderPermission(bit, physical, granted);
        return special ? granted : (folderWord & bit) != 0;
      };
      bool special = false;
      if (right(FOLDER_PERMISSION_CREATE, special)) p += L'c';
      if (right(FOLDER_PERMISSION_REMOVE, special)) p += special ? L'p' : L'd';
      if (right(FOLDER_PERMISSION_LIST, special)) p += L'l';
      if (!right(FOLDER_PERMISSION_DENY, special)) p += L'e';
    } else {
      if (fileWord & FILE_PERMISSION_APPEND) p += L'a';
      if (fileWord & FILE_PERMISSION_DELETE) p += L'd';
      if (fileWord & FILE_PERMISSION_READ) p += L'r';
      if (fileWord & FILE_PERMISSION_WRITE) p += L'w';
    }
  }
  f.owner = owner;
  f.group = group;
  f.name = Shown(Name());
  f.attributes = data.attributes;
  // The facts are the session's own formatter's, in its text.
  if (context.formatFacts) out += U8(context.formatFacts(f));
}

// ---- ordering ----

namespace {

// The order of a listing as indices into its entries (see SortListing).
std::vector<uint32_t> ListingOrderOf(const std::vector<CFolderData::CListingEntry>& entries,
                                     const CListingOrder& order) {
  const bool rev = order.reverse;
  // Entries are large: their indices are ordered. Names are compared in their UTF-8 form, the
  // find data's own bytes where they are UTF-8.
  std::vector<uint32_t> idx(entries.size());
  for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  if (order.byTime) {
    // The last-write time as local time, each once. An invalid time never comes before another:
    // such entries keep their relative places at the end.
    std::vector<int64_t> local(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].m_sortTimeStatus != 0) continue;
      const int64_t s = UnixOf(entries[i].m_findData.lastWriteTime);
      local[i] = s + ListingLocalOffset(s);
    }
    auto timeLess = [&](uint32_t a, uint32_t b) {
      const bool va = entries[a].m_sortTimeStatus == 0, vb = entries[b].m_sortTimeStatus == 0;
      if (va != vb) return va;
      if (!va) return false;
      return rev ? local[a] > local[b] : local[a] < local[b];
    };
    std::stable_sort(idx.begin(), idx.end(), timeLess);
  } else {
    // Every name once, folded, side by side in one block: the comparisons then run over
    // memory that is read in order.
    std::deque<std::string> converted;  // the few names that are not the find data's bytes
    std::vector<std::string_view> keys(entries.size());
    size_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      keys[i] = entries[i].m_bUtf8Name ? std::string_view(entries[i].m_findData.name)
                                       : entries[i].NameUtf8(converted.emplace_back());
      total += keys[i].size();
    }
    std::string foldedBytes(total, '\0');
    char* const block = foldedBytes.data();
    for (size_t at = 0; const std::string_view k : keys) {
      if (!k.empty()) std::memcpy(block + at, k.data(), k.size());
      at += k.size();
    }
    for (size_t i = 0; i < total; ++i) block[i] = FoldByte(block[i]);  // one plain loop over the block
    std::vector<std::string_view> folded(entries.size());
    for (size_t i = 0, at = 0; i < keys.size(); at += keys[i].size(), ++i)
      folded[i] = std::string_view(foldedBytes.data() + at, keys[i].size());
    // The start that all folded names share is passed over, and the next eight bytes are
    // compared as one number first (zeros past a name's end, which orders a shorter name first
    // as the byte order does): most pairs differ there.
    size_t common = folded.empty() ? 0 : folded[0].size();
    for (const std::string_view f : folded) {
      size_t n = 0;
      for (const size_t m = std::min(common, f.size()); n < m && f[n] == folded[0][n];) ++n;
      common = n;
    }
    struct Keyed {
      uint64_t head;
      uint32_t index;
    };
    std::vector<Keyed> keyed(folded.size());
    for (uint32_t i = 0; i < folded.size(); ++i) {
      uint64_t h = 0;
      for (size_t k = common; k < common + 8; ++k)
        h = (h << 8) | (k < folded[i].size() ? static_cast<unsigned char>(folded[i][k]) : 0u);
      keyed[i] = Keyed{h, i};
    }
    // Ordered by the numbers a byte at a time, lowest first, each pass stable (reversed: the
    // bytes' order reversed, equal numbers still in their input order); a byte that all numbers
    // share needs no pass.
    std::vector<Keyed> spare(keyed.size());
    for (int shift = 0; shift < 64; shift += 8) {
      std::array<size_t, 256> count{};
      for (const Keyed& k : keyed) ++count[(k.head >> shift) & 0xFF];
      if (std::find(count.begin(), count.end(), keyed.size()) != count.end()) continue;
      size_t at = 0;
      for (int b = 0; b < 256; ++b) {
        size_t& c = count[rev ? 255 - b : b];
        const size_t n = c;
        c = at;
        at += n;
      }
      for (const Keyed& k : keyed) spare[count[(k.head >> shift) & 0xFF]++] = k;
      keyed.swap(spare);
    }
    for (size_t i = 0; i < keyed.size(); ++i) idx[i] = keyed[i].index;
    // Names with the same number are ordered by the rest of them, keeping their input order.
    auto less = [&](uint32_t a, uint32_t b) { return NameLessUtf8(folded[a], keys[a], folded[b], keys[b]); };
    for (size_t begin = 0, end = 0; begin < keyed.size(); begin = end) {
      for (end = begin + 1; end < keyed.size() && keyed[end].head == keyed[begin].head;) ++end;
      if (end - begin < 2) continue;
      if (rev)
        std::stable_sort(idx.begin() + begin, idx.begin() + end, [&](uint32_t a, uint32_t b) { return less(b, a); });
      else std::stable_sort(idx.begin() + begin, idx.begin() + end, less);
    }
  }
  return idx;
}

}  // namespace

void SortListing(std::vector<CFolderData::CListingEntry>& entries, const CListingOrder& order) {
  using E = CFolderData::CListingEntry;
  std::vector<uint32_t> idx = ListingOrderOf(entries, order);
  // Each entry moved once to its place, along the cycles of the order, instead of into a second
  // vector as large as the listing. A place that has its entry is marked as its own index.
  for (uint32_t start = 0; start < idx.size(); ++start) {
    if (idx[start] == start) continue;
    E held = std::move(entries[start]);
    uint32_t at = start;
    for (;;) {
      const uint32_t from = idx[at];
      idx[at] = at;
      if (from == start) {
        entries[at] = std::move(held);
        break;
      }
      entries[at] = std::move(entries[from]);
      at = from;
    }
  }
}

// ---- masks and owner records ----

bool CFolderData::MatchMask(const std::wstring& name, const std::wstring& mask) {
  if (!mask.empty() && mask[0] == L'*') return true;
  // Found anywhere in the name: the mask with any run before and after it.
  return Glob(L"*" + mask + L"*", name);
}

void CFolderData::ExtractOwnerFromStream(const std::wstring& path, std::wstring& owner, std::wstring& group) {
  std::string bytes;
  if (!fs::ReadNamedStream(U8(path), "VIVIZ_OWNER", bytes)) return;
  // Records are written as UTF-8; older ones may hold ANSI bytes.
  const std::string xml = text::IsValidUtf8(bytes) ? bytes : text::ToUtf8(text::FromAnsi(bytes));
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  if (!r) {
    RecordComException(platform::com::ComError(platform::com::E_FAIL, L"pugixml", W(r.description())),
                       L"CFolderData::ExtractOwnerFromStream", false);
    return;
  }
  const pugi::xml_node node = doc.select_node("//FILE_INFO/OWNER").node();
  if (!node) return;
  if (const pugi::xml_attribute a = node.attribute("NAME")) owner = W(a.value());
  if (const pugi::xml_attribute a = node.attribute("GROUP")) group = W(a.value());
}

// ---- collecting ----

std::wstring CFolderData::BuildListingText(std::wstring mask, bool hideHidden, bool nlst,
                                           const CListingContext& context, bool mlsd, const CListingOrder& order) {
  return W(BuildListingUtf8(std::move(mask), hideHidden, nlst, context, mlsd, order));
}

std::string CFolderData::BuildListingUtf8(std::wstring mask, bool hideHidden, bool nlst, const CListingContext& context,
                                          bool mlsd, const CListingOrder& order) {
  if (mask.empty()) mask = L"*.*";
  const CListingOffsetsScope offsets;
  const auto folders = GetMappedFolders();
  auto isListableDir = [&](const std::wstring& p) { return folders->ContainsDirectory(U8(p)); };
  if (!isListableDir(m_strName)) return {};

  struct Found {
    fs::FindData data;
    uint32_t dir;  // in dirs
    int kind;
  };
  std::vector<std::shared_ptr<const std::wstring>> dirs;
  std::vector<Found> found;
  std::unordered_map<std::string, size_t> index;  // names on disk, in their exact case
  const bool merged = !m_mergeFolders.empty();
  std::vector<CListingEntry> entries;
  auto keep = [&](fs::FindData&& data, uint32_t dir, int kind) {
    if (hideHidden && (data.attributes & FILE_ATTRIBUTE_HIDDEN)) return;
    entries.emplace_back(std::move(data), dirs[dir], kind);
  };
  std::vector<fs::FindData> batch;
  const fs::RangeRunner queryAll = [](const std::function<void(const fs::RangePublisher&)>& produce,
                                      const std::function<void(size_t, size_t)>& work) {
    CListingWorkers::Get().Run(produce, work);
  };
  auto collect = [&](const std::wstring& base, bool listSubdirectories, int kind) {
    std::wstring dir = base, pattern = mask;
    const std::wstring named = CombinePath(base, mask);
    if (isListableDir(named)) {
      dir = StripTrailingSlash(named);
      pattern = L"*.*";
    } else if (kind == 1 && !isListableDir(base)) {
      return;
    }
    batch.clear();
    const uint32_t dirIndex = static_cast<uint32_t>(dirs.size());
    dirs.push_back(std::make_shared<const std::wstring>(dir));
    const bool everyName = pattern == L"*" || pattern == L"*.*";
    // Read through the directory as opened and checked, not by its name again. The entries of a
    // large folder are queried by several threads at once.
    fs::UniqueFd dirFd(folders->Open(U8(dir), O_RDONLY | O_DIRECTORY));
    if (!dirFd.Valid() || !fs::ListDirectoryOf(dirFd.Get(), batch, queryAll)) return;
    if (merged) found.reserve(found.size() + batch.size());
    else entries.reserve(entries.size() + batch.size() + m_virtualFolders.size());
    for (auto& e : batch) {
      // A link that leads out of its folder is not shown; one that is shown shows what it names
      // as opened by that rule. The name as on disk: one that is not UTF-8 would not survive a
      // round trip through text.
      if (e.symlink) {
        fs::UniqueFd target(folders->Open(U8(dir) + "/" + e.name, O_PATH));
        fs::FileAttributeData data;
        if (!target.Valid() || !fs::QueryAttributesOf(target.Get(), e.name, data)) continue;
        static_cast<fs::FileAttributeData&>(e) = data;
      }
      const bool isDir = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
      if (isDir && !listSubdirectories) continue;
      if (!everyName && !FindPatternMatches(pattern, W(e.name))) continue;
      // The names of one directory differ: only a merged listing has names to match up, and
      // the others' entries are made at once.
      if (!merged) {
        keep(std::move(e), dirIndex, kind);
        continue;
      }
      auto [it, fresh] = index.try_emplace(e.name, found.size());
      if (fresh) found.push_back(Found{std::move(e), dirIndex, kind});
      else found[it->second] = Found{std::move(e), dirIndex, kind};
    }
  };
  for (const auto& [m, rec] : m_mergeFolders) collect(m, rec->m_bListSubdirectories, 1);
  collect(m_strName, true, 0);

  if (merged) entries.reserve(found.size() + m_virtualFolders.size());
  for (auto& f : found) keep(std::move(f.data), f.dir, f.kind);
  std::vector<Found>().swap(found);
  for (const auto& [k, v] : m_virtualFolders) {
    if (!CheckPathAttributes(v->m_strName, FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::wstring name = v->m_strAlias.empty() ? std::wstring() : v->m_strAlias.substr(1);
    if (MatchMask(name, mask)) entries.emplace_back(v.get());
  }
  // Formatted in their order, where they are: moving every entry into place costs more.
  const std::vector<uint32_t> sorted = ListingOrderOf(entries, order);

  CFolderSettings settings;
  CListingContext ctx = context;
  if (!ctx.settings) {
    settings = GetFolderSettings();
    ctx.settings = &settings;
  }
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const size_t lineSize = nlst && !mlsd ? 24 : 80;
  auto format = [&](std::string& out, size_t begin, size_t end) {
    CSeTranslatorInstaller translator;
    out.reserve(out.size() + (end - begin) * lineSize);
    for (size_t i = begin; i < end; ++i) {
      // A fault while one entry is formatted costs that line only.
      const size_t at = out.size();
      try {
        entries[sorted[i]].AppendListing(out, *this, ctx, mlsd, nlst, now);
      } catch (const CSeException& ex) {
        out.resize(at);
        ReportSeException(ex, L"CFolderData::CListingEntry::GetListing", L"D8D0A0AE-9BE1", kCatchDefault);
      }
    }
  };
  std::string out;
  // MLSD lines are made by the session's own formatter, which is not shared: on this thread.
  if (mlsd || entries.size() < CListingWorkers::kMinParallelCount) {
    format(out, 0, entries.size());
    return out;
  }
  // The lines of a large listing are formatted by the listing workers, each range into a text of
  // its own (the workers' ranges start at multiples of the range size), then joined in order.
  std::vector<std::string> parts((entries.size() + CListingWorkers::kRangeSize - 1) / CListingWorkers::kRangeSize);
  std::mutex failureLock;
  std::exception_ptr failure;  // of a helper (memory): thrown here, as the listing thread's own
  CListingWorkers::Get().Run(entries.size(), [&](size_t begin, size_t end) {
    const CListingOffsetsScope ownOffsets;  // each thread its own
    try {
      // Made apart and moved in: the texts' own fields lie side by side, shared by the threads.
      std::string part;
      format(part, begin, end);
      parts[begin / CListingWorkers::kRangeSize] = std::move(part);
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> g(failureLock);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  out.reserve(total);
  for (const std::string& part : parts) out += part;
  return out;
}

std::wstring CFolderData::BuildListing(std::wstring mask, bool hideHidden, bool nlst, const CListingContext& context,
                                       bool mlsd, const CListingOrder& order) {
  for (const auto& [k, v] : m_virtualFolders) {
    if (v->m_strAlias.size() > 1 && text::EqualsNoCase(v->m_strAlias.substr(1), mask) &&
        CheckPathAttributes(v->m_strName, FILE_ATTRIBUTE_DIRECTORY))
      return v->BuildListing(L"*.*", hideHidden, nlst, context, mlsd, order);
  }
  std::string bytes = BuildListingUtf8(std::move(mask), hideHidden, nlst, context, mlsd, order);
  DeleteListingFile();
  // Where the ANSI code page is UTF-8 the text is already in it, and so is text of ASCII alone.
  auto ascii = [](const std::string& b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (!context.utf8 && text::SystemAnsiCodePage() != text::AnsiCodePage::kUtf8 && !ascii(bytes))
    bytes = text::ToAnsi(W(bytes));
  // The listing file is the service's: written under its own identity in its private folder.
  CServiceIdentityScope own;
  std::wstring path;
  const int fd = CreateListingCacheFile(path);
  if (fd < 0) return {};
  const bool ok = fs::WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (!ok) {
    ::unlink(U8(path).c_str());
    return {};
  }
  m_strListingFile = path;
  return m_strListingFile;
}

}  // namespace halyard
