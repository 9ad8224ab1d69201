/*
 * Reads config.xml with pugixml and turns its attributes into settings, refusal texts and start-up
 * times. Each entry point parses the file afresh, finds a section by its tag and asks Attr for the
 * values, and nothing is cached between calls. Attr tells an absent attribute from an empty one,
 * which is what lets a re-read leave unmentioned settings alone. Standard exceptions are caught
 * and recorded inside the entry points that read the file, so their callers see defaults or the
 * values set so far.
 */
#include "halyard/common/config_xml_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <pugixml.hpp>
#include <sys/stat.h>

#include "halyard/common/diagnostics.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

// MSXML yields an empty document for a file it cannot read: so does this reader, rather than
// keeping a partly parsed tree.
bool Load(const std::wstring& path, pugi::xml_document& doc) {
  // pugixml detects the encoding of the file itself and hands text out as UTF-8, whatever the file
  // used.
  pugi::xml_parse_result r = doc.load_file(text::ToUtf8(path).c_str(), pugi::parse_default, pugi::encoding_auto);
  if (!r) doc.reset();
  return r;
}

// The first element with that tag anywhere in the document, in document order.
pugi::xml_node Section(const pugi::xml_document& doc, const char* tag) {
  // The tag comparison is case-sensitive. Without a match the result is a null node, which tests
  // false in the callers' conditions.
  return doc.find_node(
      [tag](const pugi::xml_node& n) { return n.type() == pugi::node_element && std::strcmp(n.name(), tag) == 0; });
}

// True for an attribute that is present, even when empty. When it is absent, value keeps its
// earlier content, so callers that reuse one string must read it only after a true result.
bool Attr(const pugi::xml_node& section, const char* name, std::wstring& value) {
  pugi::xml_attribute a = section.attribute(name);
  if (!a) return false;
  value = text::FromUtf8(a.value());
  return true;
}

bool FolderExists(const std::wstring& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  return stat(text::ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XML reading raises nothing but allocation failures; they are recorded as DOM errors.
platform::com::ComError AsComError(const std::exception& e) {
  return platform::com::ComError(platform::com::E_FAIL, L"", text::FromUtf8(e.what()));
}

}  // namespace

// Text after the digits is ignored and results outside the int range are clamped: "12abc" gives
// 12, "x" gives 0 and "99999999999" gives INT_MAX.
int ConfigNumber(const std::wstring& t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == L' ' || (t[i] >= L'\t' && t[i] <= L'\r'))) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) neg = t[i++] == L'-';
  long long v = 0;
  for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
    v = v * 10 + (t[i] - L'0');
    // Stopping here keeps v far from overflowing long long however many digits follow. The bound
    // is one above INT_MAX because -2147483648 is still a valid int.
    if (v > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Other texts, the empty one and "1" included, count as no.
bool ConfigYes(const std::wstring& t) { return text::EqualsNoCase(t, L"yes") || text::EqualsNoCase(t, L"true"); }

CConfigSettings CConfigSettings::Defaults(const std::wstring& folder) {
  // Fields that do not depend on the folder keep their member initializers.
  CConfigSettings s;
  s.connectionString =
      text::Format(L"Provider=Microsoft.Jet.OLEDB.4.0; data source=%s", (folder + L"/orvik.mdb").c_str());
  s.serverLogFolder = folder + L"/Server Logs";
  s.clientLogFolder = folder + L"/ClientLogs";
  return s;
}

void CHelper::ParseConfigFile(const std::wstring& path, CConfigSettings& s, CMessageMap& messages) {
  try {
    pugi::xml_document doc;
    // The result of Load needs no check: after a failure the document is empty, no section is
    // found and the settings stay as they were.
    Load(path, doc);
    std::wstring v;

    // This value is the text of the element and not an attribute, so an element without text sets
    // an empty name.
    if (pugi::xml_node g = Section(doc, "GROUPMERGE")) s.sharedGroup = text::FromUtf8(g.child_value());

    if (pugi::xml_node db = Section(doc, "DATABASE")) {
      if (Attr(db, "ConnectionString", v) && !v.empty()) {
        // The comparison has to come before the assignment below, which overwrites the old string.
        // A change of letter case alone is stored but not announced.
        if (s.constructed && !text::EqualsNoCase(v, s.connectionString) && s.sendServerMessage)
          s.sendServerMessage(L"DATABASE CONNECTION STRING CHANGE DETECTED! PLEASE RESTART THE FTP SERVICE", 3);
        s.connectionString = v;
      }
      if (Attr(db, "RemoteEdit", v)) s.remoteEdit = ConfigYes(v);
      if (Attr(db, "UseTransactions", v)) s.useTransactions = ConfigYes(v);
      // A present attribute with any other text, even an empty one, selects kDetect.
      if (Attr(db, "DatabaseType", v))
        s.databaseType = text::EqualsNoCase(v, L"MS Access")    ? CConfigSettings::kJet
                         : text::EqualsNoCase(v, L"SQL Server") ? CConfigSettings::kSqlServer
                                                                : CConfigSettings::kDetect;
      if (Attr(db, "ServerIdentifier", v) && !v.empty()) s.serverIdentifier = v;
    }

    if (pugi::xml_node logs = Section(doc, "LOGS")) {
      if (Attr(logs, "ServerLogFolder", v)) {
        s.serverLogFolder = v;
        if (s.setLogFolder) s.setLogFolder(v);
      }
      // A folder that does not exist is ignored and the previous one stays, unlike the server log
      // folder above, which is taken unchecked.
      if (Attr(logs, "ClientLogFolder", v) && FolderExists(v)) s.clientLogFolder = v;
      if (Attr(logs, "UseUnicode", v)) {
        s.useUnicode = ConfigYes(v);
        if (s.setLogUnicode) s.setLogUnicode(s.useUnicode);
      }
    }

    if (pugi::xml_node df = Section(doc, "DATEFORMAT")) {
      // An empty attribute restores the built-in format, while a missing one keeps the current
      // format.
      if (Attr(df, "MSACCESS", v)) s.jetDateFormat = v.empty() ? L"%m/%d/%Y %H:%M:%S" : v;
      if (Attr(df, "SQLSERVER", v)) s.sqlDateFormat = v.empty() ? L"%Y-%m-%dT%H:%M:%S" : v;
    }

    if (pugi::xml_node sys = Section(doc, "SYSTEM")) {
      // The count never falls below 10: "5" gives 10, and so does text without digits, which reads
      // as 0.
      if (Attr(sys, "IPADDRESS_COUNT", v)) s.ipAddressCount = std::max(10, ConfigNumber(v));
      if (Attr(sys, "XCRCLIMIT", v)) s.xcrcLimitMiB = ConfigNumber(v);
      if (Attr(sys, "LIMITUTF8", v)) s.limitUtf8 = ConfigYes(v);
      if (Attr(sys, "PamService", v) && !v.empty()) s.pamService = v;
      if (Attr(sys, "PreLoginConnectionsPerAddress", v)) s.preLoginConnectionsPerAddress = ConfigNumber(v);
      if (Attr(sys, "AccountHomeBase", v)) s.accountHomeBase = v;
      if (Attr(sys, "ScriptHeapLimit", v)) s.scriptHeapLimitMiB = ConfigNumber(v);
    }

    if (pugi::xml_node svc = Section(doc, "SERVICE")) {
      if (Attr(svc, "BroadcastBanManagementData", v)) s.broadcastBanManagementData = ConfigYes(v);
      if (Attr(svc, "BroadcastClientSessionData", v)) s.broadcastClientSessionData = ConfigYes(v);
    }

    if (pugi::xml_node nd = Section(doc, "NETWORKDRIVE")) {
      if (pugi::xml_attribute key = nd.attribute("PasswordKey")) s.networkPasswordKey = key.value();
      // Clearing first makes a share that was removed from the file disappear on a re-read. If the
      // whole section is missing, the earlier list stays.
      s.networkShares.clear();
      for (pugi::xml_node share : nd.children("SHARE")) {
        // Fresh strings for each share keep the name or path of the previous one from leaking into
        // an incomplete entry.
        std::wstring name, path;
        if (Attr(share, "Name", name) && Attr(share, "Path", path) && !name.empty() && !path.empty())
          s.networkShares.emplace_back(name, path);
      }
    }

    // Every MESSAGE element of the document, wherever it stands, in document order.
    struct Messages : pugi::xml_tree_walker {
      CMessageMap& out;
      explicit Messages(CMessageMap& m) : out(m) {}
      // Returning true continues the traversal, for elements that are skipped as well.
      bool for_each(pugi::xml_node& m) override {
        if (m.type() != pugi::node_element || std::strcmp(m.name(), "MESSAGE") != 0) return true;
        std::wstring type, textValue;
        // Incomplete entries are skipped. The type is lower-cased for the key, so types differing
        // only in case share one entry and the last in the document wins. Entries from an earlier
        // read stay unless replaced.
        if (Attr(m, "Type", type) && Attr(m, "Text", textValue) && !type.empty() && !textValue.empty())
          out[text::ToLower(type)] = textValue;
        return true;
      }
    } walker(messages);
    doc.traverse(walker);
  } catch (const std::exception& e) {
    RecordDomException(AsComError(e), L"CHelper::ParseConfigFile", true);
  }
}

bool CHelper::UseUnicodeLog(const std::wstring& path) {
  try {
    pugi::xml_document doc;
    Load(path, doc);
    std::wstring v;
    if (pugi::xml_node logs = Section(doc, "LOGS"); logs && Attr(logs, "UseUnicode", v)) return ConfigYes(v);
  } catch (const std::exception& e) {
    RecordDomException(AsComError(e), L"CHelper::UseUnicodeLog", true);
  }
  return false;
}

uint32_t CHelper::GetServiceWaitTime() { return GetServiceWaitTime(platform::sysinfo::BesideProgram(L"config.xml")); }

uint32_t CHelper::GetServiceWaitTime(const std::wstring& path) {
  // This default stays when the file, the section or the attribute is missing.
  uint32_t result = 90000;
  try {
    pugi::xml_document doc;
    Load(path, doc);
    std::wstring v;
    if (pugi::xml_node svc = Section(doc, "SERVICE"); svc && Attr(svc, "StartWaitTime", v)) {
      // "30" gives 30000 and "0" gives 0. "5000000" would be 5000000000 ms and is capped at
      // 4294967295, which is also what "-1" becomes.
      int n = ConfigNumber(v);
      // Seconds to milliseconds without wrapping; a negative value stays as it is and, taken as
      // an unsigned number, never runs out.
      result = n > 0 ? static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(n) * 1000u, UINT32_MAX))
                     : static_cast<uint32_t>(n);
    }
  } catch (const std::exception& e) {
    RecordDomException(AsComError(e), L"CHelper::GetServiceWaitTime", true);
  }
  return result;
}

uint32_t StartupDelayMs(const std::wstring& path) {
  try {
    pugi::xml_document doc;
    Load(path, doc);
    std::wstring v;
    // The value is already in milliseconds, unlike StartWaitTime, which is in seconds. Negative
    // numbers and text without digits give no delay.
    if (pugi::xml_node d = Section(doc, "DIAGNOSTICS"); d && Attr(d, "StartDelay", v))
      return static_cast<uint32_t>(std::max(0, ConfigNumber(v)));
  } catch (const std::exception& e) {
    WriteCatchLine(L"CHelper::StartupDelayMs", L"E41B7D09", WhatText(e));
  }
  return 0;
}

}  // namespace halyard
