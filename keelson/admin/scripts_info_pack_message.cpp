/*
 * Carries a list of texts in a message block, writing one encoded line per text and adding each
 * back as its keyword is parsed. The list is shared state guarded by m_csLock, and copying,
 * assignment and GetInfoPacks go through CopyList, which takes a snapshot under the lock.
 */
#include "keelson/admin/scripts_info_pack_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/runtime/sync/lock_resource.h"

CScriptsInfoPackMessage::CScriptsInfoPackMessage(const CScriptsInfoPackMessage& other)
    : CMessage(other), m_lstInfoPacks(other.CopyList()) {}

CScriptsInfoPackMessage& CScriptsInfoPackMessage::operator=(const CScriptsInfoPackMessage& other) {
  if (this != &other) {
    CMessage::operator=(other);
    // The source's texts are taken under its lock and stored under ours; holding both at once
    // could deadlock two assignments running in opposite directions.
    std::list<std::wstring> texts = other.CopyList();
    CLockResource lock(m_csLock);
    m_lstInfoPacks = std::move(texts);
  }
  return *this;
}

std::list<std::wstring> CScriptsInfoPackMessage::CopyList() const {
  CLockResource lock(m_csLock);
  return m_lstInfoPacks;
}

void CScriptsInfoPackMessage::ResetFields() {
  // The base class is reset before the lock is taken, so its code does not run while m_csLock is
  // held.
  CMessage::ResetFields();
  CLockResource lock(m_csLock);
  m_lstInfoPacks.clear();
}

void CScriptsInfoPackMessage::AddInfoPack(const std::wstring& text) {
  CLockResource lock(m_csLock);
  m_lstInfoPacks.push_back(text);
}

void CScriptsInfoPackMessage::GetInfoPacks(std::list<std::wstring>& out) const { out = CopyList(); }

std::wstring CScriptsInfoPackMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = OpenBlock(recipients, true);
  {
    // Held only while the lines are built; the block is opened and closed outside it.
    CLockResource lock(m_csLock);
    for (const std::wstring& text : m_lstInfoPacks)
      out += std::wstring(CIPCScanner::kwlp_table[KW_INFOPACK_DATA]) + L" " + EncodeTextField(text) + L"\r\n";
  }
  CloseBlock(out);
  return out;
}

bool CScriptsInfoPackMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  if (keyword == KW_INFOPACK_DATA) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    AddInfoPack(DecodeTextField(value));
  }
  // The base class also sees the keyword handled above, and its answer is the result.
  return CMessage::ParseTransferString(scanner, keyword, token);
}
