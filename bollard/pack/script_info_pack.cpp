#include "bollard/pack/script_info_pack.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "platform/text/encoding.h"

namespace bollard {

namespace {

std::string U8(const std::wstring& s) { return platform::text::ToUtf8(s); }
std::wstring W(const char* s) { return platform::text::FromUtf8(s); }

void AddText(pugi::xml_node parent, const char* name, const std::wstring& text) {
  pugi::xml_node e = parent.append_child(name);
  if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(U8(text).c_str());
}

// The first element of this name in document order, at any depth.
pugi::xml_node First(const pugi::xml_document& doc, const char* name) {
  return doc.find_node(
      [name](pugi::xml_node n) { return n.type() == pugi::node_element && !std::strcmp(n.name(), name); });
}

void TakeAttribute(pugi::xml_node e, const char* name, std::wstring& into) {
  if (pugi::xml_attribute a = e.attribute(name)) into = W(a.value());
}

// All the character data below the element, as the DOM's text of a node gives it.
std::wstring TextContent(pugi::xml_node e) {
  struct Collect : pugi::xml_tree_walker {
    std::string text;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
      return true;
    }
  } collect;
  e.traverse(collect);
  return W(collect.text.c_str());
}

void TakeText(const pugi::xml_document& doc, const char* name, std::wstring& into) {
  if (pugi::xml_node e = First(doc, name)) into = TextContent(e);
}

std::wstring WithCrLf(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string PackText(const ScriptInfo& info) {
  pugi::xml_document doc;
  pugi::xml_node script = doc.append_child("SCRIPT");
  script.append_attribute("TYPE") = "FTPClient";  // the only kind of script a pack describes
  script.append_attribute("NAME") = U8(info.name).c_str();
  if (!info.version.empty()) script.append_attribute("VERSION") = U8(info.version).c_str();
  script.append_attribute("FILENAME") = U8(info.fileName).c_str();
  AddText(script, "AUTHOR", info.author);
  AddText(script, "WEBSITE", info.website);
  AddText(script, "DESCRIPTION", info.description);
  script.append_child("CONFIG").append_attribute("FILENAME") = U8(info.configFile).c_str();
  AddText(script, "HELPTEXT", info.helpText);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

bool SavePack(const std::string& path, const ScriptInfo& info, std::wstring& reason) {
  // Written beside the target and renamed over it, so a failed write never leaves half a pack.
  const std::string text = PackText(info);
  const std::string part = path + ".part";
  std::error_code ec;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      reason = W(std::strerror(errno));
      return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      reason = W(std::strerror(errno ? errno : EIO));
      std::filesystem::remove(part, ec);
      return false;
    }
  }
  std::filesystem::rename(part, path, ec);
  if (ec) {
    reason = W(ec.message().c_str());
    std::filesystem::remove(part, ec);
    return false;
  }
  return true;
}

void ReadPackText(const std::string& text, ScriptInfo& info) {
  pugi::xml_document doc;
  // pugixml reads no document type definition, so no external entity is ever fetched. A text that
  // does not parse leaves an empty document, which changes nothing.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto)) doc.reset();
  if (pugi::xml_node script = First(doc, "SCRIPT")) {
    TakeAttribute(script, "TYPE", info.scriptType);
    TakeAttribute(script, "NAME", info.name);
    TakeAttribute(script, "VERSION", info.version);
    TakeAttribute(script, "FILENAME", info.fileName);
  }
  TakeText(doc, "AUTHOR", info.author);
  TakeText(doc, "WEBSITE", info.website);
  TakeText(doc, "DESCRIPTION", info.description);
  if (pugi::xml_node e = First(doc, "HELPTEXT")) info.helpText = WithCrLf(TextContent(e));
  if (pugi::xml_node config = First(doc, "CONFIG")) TakeAttribute(config, "FILENAME", info.configFile);
}

void LoadPack(const std::string& path, ScriptInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  ReadPackText(text.str(), info);
}

}  // namespace bollard
