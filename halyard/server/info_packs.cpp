// The script info packs of the InfoPacks folder, kept ready for the administration clients.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;

// Every "*.xml" file of the folder read whole as ANSI text, in name order; a file that cannot
// be read whole is left out.
void ReadInfoPacks(const std::wstring& folderText, CScriptsInfoPackMessage& message) {
  // Cleared first, so a reload replaces the old packs and an unreadable folder leaves the message
  // empty.
  message.Clear();
  std::error_code ec;
  const std::filesystem::path folder(text::ToUtf8(folderText));
  std::vector<std::filesystem::path> files;
  // With the error code, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test leaves out a file named just ".xml"; "a.XML" passes.
    if (name.size() > 4 && text::EqualsNoCase(text::FromUtf8(name.substr(name.size() - 4)), L".xml") &&
        entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting keeps the packs in the same sequence at
  // each load.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error drops the file, so no partial pack is added.
    if (in.bad()) continue;
    message.AddInfoPack(text::FromAnsi(bytes));
  }
}

}  // namespace

// Rereads the folder under the lock, so CopyInfoPacks cannot see a half-filled message.
void CFTPServer::LoadInfoPacks(bool send) {
  CScriptsInfoPackMessage copy;
  {
    std::lock_guard<std::mutex> lock(m_InfoPacksLock);
    if (!m_pInfoPacks) m_pInfoPacks = std::make_unique<CScriptsInfoPackMessage>();
    ReadInfoPacks(m_strInfoPacksFolder, *m_pInfoPacks);
    if (!send) return;
    // Sending works on this copy, so a slow send does not hold up readers of the packs.
    copy = *m_pInfoPacks;
  }
  std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton();
  if (!controller) return;
  const std::list<int32_t> watchers = controller->GetServerWatchers();
  CDispatcher::CreateSingleton()->SendClientMessage(CRecipientList(watchers.begin(), watchers.end()), &copy, false);
}

// Before the first load the output is cleared, so the caller's old content does not survive.
void CFTPServer::CopyInfoPacks(CScriptsInfoPackMessage& out) {
  std::lock_guard<std::mutex> lock(m_InfoPacksLock);
  if (m_pInfoPacks) out = *m_pInfoPacks;
  else out.Clear();
}

}  // namespace halyard
