/*
 * Keeps registry hives as text files that are loaded whole for each operation, with no cache
 * between calls, so a call sees what other processes have saved. Read and Write are the two ways
 * in: Resolve picks the stored hive and real path, HiveLock is taken, Load parses the file, and a
 * callback does the work on the map. Write then saves the map if the callback succeeded. Keys lie
 * flat in the map under their full lower-case path, so parent and child are related only through
 * the path text.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "platform/service/service.h"
#include "platform/text/case.h"
#include "platform/text/encoding.h"

namespace platform::registry {
namespace {

// The map keys are lower-case for lookup; the spelling to show is kept beside them, in path and in
// the first half of each pair.
struct KeyData {
  std::wstring path;                                              // as created
  std::map<std::wstring, std::pair<std::wstring, Value>> values;  // by lower-case name
};

// Keys by lower-case path; the root "" is always there.
using HiveData = std::map<std::wstring, KeyData>;

const wchar_t kClasses[] = L"Software\\Classes";

std::wstring Normalize(const std::wstring& path) {
  std::wstring out, part;
  auto flush = [&] {
    if (part.empty()) return;
    if (!out.empty()) out += L'\\';
    out += part;
    part.clear();
  };
  for (wchar_t c : path) {
    if (c == L'\\') flush();
    else part += c;
  }
  flush();
  return out;
}

std::wstring Lower(const std::wstring& s) { return text::ToLower(s); }

// Gives A\B for A\B\C and the root "" for A, which is where the recursion in AddKey ends.
std::wstring Parent(const std::wstring& path) {
  size_t p = path.rfind(L'\\');
  return p == std::wstring::npos ? std::wstring() : path.substr(0, p);
}

// Hex keeps spaces and line breaks in names and data from splitting a line of the file: "a b"
// becomes =612062. The default value's empty name becomes a lone =, without which the type would
// be read as the name.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  out += '=';  // keeps an empty field a field
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& field, std::string& out) {
  // One = plus two digits per byte makes the length odd, so a field cut in the middle of a byte is
  // refused here.
  if (field.empty() || field[0] != '=' || field.size() % 2 != 1) return false;
  out.clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 1; i < field.size(); i += 2) {
    int a = nib(field[i]), b = nib(field[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>(a * 16 + b);
  }
  return true;
}

std::string Folder() { return service::StateFolder() + "/registry"; }

// Expects a stored hive. ClassesRoot has no file and must go through Resolve first; here it would
// land on the user's file.
std::string HiveFile(Hive hive) {
  if (hive == Hive::LocalMachine) return Folder() + "/HKLM.reg";
  return Folder() + "/HKCU-" + std::to_string(geteuid()) + ".reg";
}

bool EnsureFolder(const std::string& dir) {
  // Makes each ancestor in turn: /a/b gives /a, then /a/b. Starting at 1 skips the leading slash,
  // which would give an empty name. A folder that exists already, perhaps just made by another
  // process, is no failure.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Holds the hive's lock file locked for the life of the object.
class HiveLock {
 public:
  // The lock is on a file of its own because Save replaces the hive by rename: a lock on the hive
  // would stay with the old file while others opened the new one. Check Ok() before relying on an
  // exclusive lock.
  HiveLock(const std::string& file, bool exclusive) {
    if (!EnsureFolder(Folder())) return;
    std::string lock = file + ".lock";
    m_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A shared lock needs no write access, so a user who may only read the machine's hive can
    // still lock it.
    if (m_fd < 0 && !exclusive) m_fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return;
    while (flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~HiveLock() {
    // Closing the descriptor releases the flock. The lock file itself stays for the next caller.
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Fills hive from the file. K lines open a key, and the V lines after it belong to that key, so
// order matters. On false, hive may be partly filled and must not be used.
bool Load(const std::string& file, HiveData& hive) {
  hive.clear();
  hive[L""] = KeyData{};
  FILE* f = std::fopen(file.c_str(), "re");
  // A missing file is an empty hive with just its root. Other errors must fail, or Write would
  // replace a hive it could not read with a nearly empty one.
  if (!f) return errno == ENOENT;
  std::string content;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  // A read error leaves content short; going on would let the next Save make the loss permanent.
  if (!ok) return false;
  std::istringstream in(content);
  std::string line;
  KeyData* current = nullptr;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag, a, b, c;
    ls >> tag;
    if (tag == "K") {
      ls >> a;
      std::string path;
      if (!Unhex(a, path)) return false;
      std::wstring wpath = Normalize(text::FromUtf8(path));
      KeyData& k = hive[Lower(wpath)];
      k.path = wpath;
      // References into a std::map stay valid as keys are added, so current can be kept across
      // lines.
      current = &k;
    } else if (tag == "V") {
      ls >> a >> b >> c;
      std::string name, data;
      if (!current || !Unhex(a, name) || !Unhex(c, data)) return false;
      Value v;
      v.type = static_cast<ValueType>(std::stoul(b));
      v.data.assign(data.begin(), data.end());
      std::wstring wname = text::FromUtf8(name);
      current->values[Lower(wname)] = {wname, std::move(v)};
    } else if (!tag.empty() && tag != "ORVIKREG1") {
      return false;
    }
  }
  return true;
}

// Writes the whole hive to a temporary file beside the real one, then renames it over. Readers see
// the old file or the new one, and a failure before the rename leaves the old one as it was.
bool Save(const std::string& file, const HiveData& hive) {
  std::string out = "ORVIKREG1\n";
  for (const auto& [lower, key] : hive) {
    out += "K " + Hex(text::ToUtf8(key.path)) + "\n";
    for (const auto& [ln, nv] : key.values) {
      out += "V " + Hex(text::ToUtf8(nv.first)) + " " + std::to_string(nv.second.type) + " " +
             Hex(std::string(nv.second.data.begin(), nv.second.data.end())) + "\n";
    }
  }
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < out.size()) {
    // write may take only part of the text or be interrupted by a signal, so the loop continues
    // from done.
    ssize_t w = write(fd, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // The order matters: data reaches the disk before the rename makes it the hive, so a crash
  // should not leave the name on a half-written file.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool HasSubkeys(const HiveData& hive, const std::wstring& lower) {
  std::wstring prefix = lower.empty() ? std::wstring() : lower + L'\\';
  auto it = hive.upper_bound(lower);
  return it != hive.end() && it->first.compare(0, prefix.size(), prefix) == 0 && it->first.size() > prefix.size();
}

// Adds the key after its missing parents. For A\B\C in an empty hive it adds A, A\B, then A\B\C.
// It stops at the first ancestor that exists, whose spelling and values stay untouched.
void AddKey(HiveData& hive, const std::wstring& path) {
  if (path.empty()) return;
  std::wstring lower = Lower(path);
  if (hive.count(lower)) return;
  AddKey(hive, Parent(path));
  hive[lower].path = path;
}

// Maps a hive and path onto a stored hive: the classes root to the user's or the machine's classes.
Hive Resolve(Hive hive, const std::wstring& path, std::wstring& real);

// Hands fn the lower-case path, ready for lookup; Write hands over the path as spelled, so that
// new keys keep their case.
long Read(Hive hive, const std::wstring& path, const std::function<long(const HiveData&, const std::wstring&)>& fn) {
  std::wstring real;
  Hive stored = Resolve(hive, path, real);
  std::string file = HiveFile(stored);
  HiveLock lock(file, false);
  HiveData data;
  if (!Load(file, data)) return kErrorRegistryIo;
  return fn(data, Lower(real));
}

long Write(Hive hive, const std::wstring& path, const std::function<long(HiveData&, const std::wstring&)>& fn) {
  std::wstring real;
  // Must come before the lock. Resolve may lock and read the user's hive itself, and flock treats
  // a second open of the same lock file as a rival, so doing this under the exclusive lock could
  // wait forever.
  Hive stored = Resolve(hive, path, real);
  std::string file = HiveFile(stored);
  HiveLock lock(file, true);
  if (!lock.Ok()) return kErrorRegistryIo;
  HiveData data;
  if (!Load(file, data)) return kErrorRegistryIo;
  long rc = fn(data, real);
  // A callback that fails has its changes dropped, and the file is not rewritten.
  if (rc != kErrorSuccess) return rc;
  return Save(file, data) ? kErrorSuccess : kErrorRegistryIo;
}

bool ExistsIn(Hive stored, const std::wstring& real) {
  return Read(stored, real, [](const HiveData& d, const std::wstring& l) {
           return d.count(l) ? kErrorSuccess : kErrorFileNotFound;
         }) == kErrorSuccess;
}

// Sets real to the path inside the stored hive. For ClassesRoot, Toy.One becomes
// Software\Classes\Toy.One, and the user's hive is chosen only if that very key exists there.
// ExistsIn passes a stored hive, so its own Resolve call returns at once and the two do not
// recurse further.
Hive Resolve(Hive hive, const std::wstring& path, std::wstring& real) {
  std::wstring p = Normalize(path);
  if (hive != Hive::ClassesRoot) {
    real = p;
    return hive;
  }
  real = p.empty() ? std::wstring(kClasses) : std::wstring(kClasses) + L'\\' + p;
  return ExistsIn(Hive::CurrentUser, real) ? Hive::CurrentUser : Hive::LocalMachine;
}

std::vector<std::uint8_t> Utf16z(const std::wstring& s) {
  std::string b = text::ToUtf16Le(s);
  std::vector<std::uint8_t> out(b.begin(), b.end());
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Splits UTF-16LE bytes at NUL units.
std::vector<std::wstring> SplitUtf16(const std::vector<std::uint8_t>& data) {
  std::vector<std::wstring> parts;
  std::string cur;
  // Steps by whole units, so an odd last byte is ignored. Testing both bytes together matters: the
  // zero high byte of an ordinary letter is no terminator.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      parts.push_back(text::FromUtf16Le(cur));
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
      cur += static_cast<char>(data[i + 1]);
    }
  }
  // Text without a closing NUL is still returned.
  if (!cur.empty()) parts.push_back(text::FromUtf16Le(cur));
  return parts;
}

}  // namespace

Value StringValue(const std::wstring& text) { return {REG_SZ, Utf16z(text)}; }
Value ExpandStringValue(const std::wstring& text) { return {REG_EXPAND_SZ, Utf16z(text)}; }
// {a, bc} gives a NUL, bc NUL and one more NUL, 12 bytes in all; an empty list gives just the two
// bytes of the final NUL.
Value MultiStringValue(const std::vector<std::wstring>& texts) {
  Value v{REG_MULTI_SZ, {}};
  for (const auto& t : texts) {
    auto b = Utf16z(t);
    v.data.insert(v.data.end(), b.begin(), b.end());
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}
Value DwordValue(std::uint32_t x) {
  return {REG_DWORD,
          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
           static_cast<std::uint8_t>(x >> 24)}};
}
Value BinaryValue(std::vector<std::uint8_t> bytes) { return {REG_BINARY, std::move(bytes)}; }

bool AsString(const Value& v, std::wstring& out) {
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
  auto parts = SplitUtf16(v.data);
  out = parts.empty() ? std::wstring() : parts.front();
  return true;
}

bool AsMultiString(const Value& v, std::vector<std::wstring>& out) {
  if (v.type != REG_MULTI_SZ) return false;
  out = SplitUtf16(v.data);
  // The final NUL ends the list: the empty text it leaves is no entry.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return true;
}

bool AsDword(const Value& v, std::uint32_t& out) {
  if (v.type != REG_DWORD || v.data.size() != 4) return false;
  // The top byte is widened first, because shifting 0x80 or more by 24 would not fit an int. The
  // bytes 78 56 34 12 give 0x12345678.
  out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
  return true;
}

long CreateKey(Hive hive, const std::wstring& path) {
  return Write(hive, path, [](HiveData& d, const std::wstring& real) {
    AddKey(d, real);
    return kErrorSuccess;
  });
}

// False also covers a hive that could not be read, not only a missing key.
bool KeyExists(Hive hive, const std::wstring& path) {
  return Read(hive, path, [](const HiveData& d, const std::wstring& l) {
           return d.count(l) ? kErrorSuccess : kErrorFileNotFound;
         }) == kErrorSuccess;
}

long DeleteKey(Hive hive, const std::wstring& path) {
  return Write(hive, path, [](HiveData& d, const std::wstring& real) {
    std::wstring l = Lower(real);
    // The root has to exist in every loaded hive, so it cannot be deleted.
    if (l.empty()) return kErrorAccessDenied;
    if (!d.count(l)) return kErrorFileNotFound;
    if (HasSubkeys(d, l)) return kErrorAccessDenied;
    d.erase(l);
    return kErrorSuccess;
  });
}

long DeleteTree(Hive hive, const std::wstring& path) {
  return Write(hive, path, [](HiveData& d, const std::wstring& real) {
    std::wstring l = Lower(real);
    if (!d.count(l)) return kErrorFileNotFound;
    // The closing backslash keeps siblings apart: deleting A must not take AB along. The loop
    // tests every key, so it does not depend on where descendants sort.
    std::wstring prefix = l + L'\\';
    for (auto it = d.begin(); it != d.end();) {
      bool below = it->first == l || (!l.empty() && it->first.compare(0, prefix.size(), prefix) == 0) ||
                   (l.empty() && !it->first.empty());
      it = below ? d.erase(it) : std::next(it);
    }
    // Deleting the root empties the hive, after which the root is put back without values.
    if (l.empty()) d[L""] = KeyData{};
    return kErrorSuccess;
  });
}

long SetValue(Hive hive, const std::wstring& path, const std::wstring& name, const Value& value) {
  // Checked before Write, so a bad value takes no lock and creates no key. REG_NONE falls to the
  // default and is refused.
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
    case REG_BINARY: break;
    case REG_DWORD:
      if (value.data.size() != 4) return kErrorInvalidParameter;
      break;
    default: return kErrorInvalidParameter;
  }
  return Write(hive, path, [&](HiveData& d, const std::wstring& real) {
    // A missing key is created on the way, parents included.
    AddKey(d, real);
    d[Lower(real)].values[Lower(name)] = {name, value};
    return kErrorSuccess;
  });
}

long QueryValue(Hive hive, const std::wstring& path, const std::wstring& name, Value& value) {
  return Read(hive, path, [&](const HiveData& d, const std::wstring& l) {
    auto k = d.find(l);
    if (k == d.end()) return kErrorFileNotFound;
    auto v = k->second.values.find(Lower(name));
    if (v == k->second.values.end()) return kErrorFileNotFound;
    // Assigned only on success; on any error the caller's value is left as it was.
    value = v->second.second;
    return kErrorSuccess;
  });
}

long DeleteValue(Hive hive, const std::wstring& path, const std::wstring& name) {
  return Write(hive, path, [&](HiveData& d, const std::wstring& real) {
    auto k = d.find(Lower(real));
    if (k == d.end()) return kErrorFileNotFound;
    return k->second.values.erase(Lower(name)) ? kErrorSuccess : kErrorFileNotFound;
  });
}

namespace {
long EnumStored(Hive stored, const std::wstring& real, bool keys, std::map<std::wstring, std::wstring>& out) {
  return Read(stored, real, [&](const HiveData& d, const std::wstring& l) {
    auto k = d.find(l);
    if (k == d.end()) return kErrorFileNotFound;
    if (!keys) {
      for (const auto& [ln, nv] : k->second.values) out.emplace(ln, nv.first);
      return kErrorSuccess;
    }
    std::wstring prefix = l.empty() ? std::wstring() : l + L'\\';
    for (auto it = d.upper_bound(l); it != d.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // Cut from the spelled path, which relies on lower-casing keeping the length. Under
      // software, Software\Orvik leaves Orvik and is listed; Software\Orvik\Keys leaves
      // Orvik\Keys, which is deeper and skipped.
      std::wstring rest = it->second.path.substr(prefix.size());
      if (!rest.empty() && rest.find(L'\\') == std::wstring::npos) out.emplace(Lower(rest), rest);
    }
    return kErrorSuccess;
  });
}

long Enum(Hive hive, const std::wstring& path, bool keys, std::vector<std::wstring>& names) {
  std::map<std::wstring, std::wstring> found;
  long rc;
  // Subkeys of ClassesRoot are merged from both hives, while values come from the one hive Resolve
  // picks.
  if (hive == Hive::ClassesRoot && keys) {
    std::wstring p = Normalize(path);
    std::wstring real = p.empty() ? std::wstring(kClasses) : std::wstring(kClasses) + L'\\' + p;
    // The user's hive goes first because emplace keeps an existing entry: for a key in both, the
    // user's spelling wins and the name appears once.
    long a = EnumStored(Hive::CurrentUser, real, true, found);
    long b = EnumStored(Hive::LocalMachine, real, true, found);
    // One hive holding the key is enough; if neither answers, the machine's error is returned.
    rc = (a == kErrorSuccess || b == kErrorSuccess) ? kErrorSuccess : b;
  } else {
    std::wstring real;
    Hive stored = Resolve(hive, path, real);
    rc = EnumStored(stored, real, keys, found);
  }
  // Old names are cleared on failure too, so callers do not see leftovers.
  names.clear();
  for (const auto& [l, n] : found) names.push_back(n);
  return rc;
}
}  // namespace

long EnumKeys(Hive hive, const std::wstring& path, std::vector<std::wstring>& names) {
  return Enum(hive, path, true, names);
}

long EnumValues(Hive hive, const std::wstring& path, std::vector<std::wstring>& names) {
  return Enum(hive, path, false, names);
}

long SetString(Hive hive, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  return SetValue(hive, path, name, StringValue(text));
}

long GetString(Hive hive, const std::wstring& path, const std::wstring& name, std::wstring& text) {
  Value v;
  long rc = QueryValue(hive, path, name, v);
  if (rc != kErrorSuccess) return rc;
  // A value that exists but is no string gives kErrorInvalidData and leaves text unchanged.
  return AsString(v, text) ? kErrorSuccess : kErrorInvalidData;
}

}  // namespace platform::registry
