#pragma once
// The script info packs of the service for the administrator: the whole text of each info-pack
// document, in the order they were added. The list has a lock of its own, since the service
// refills its message while another thread may read it.
#include <cstdint>
#include <list>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/runtime/sync/managed_critical_section.h"

class CScriptsInfoPackMessage : public CMessage {
 public:
  CScriptsInfoPackMessage() = default;
  // Copies the base and the texts; each object keeps its own lock.
  CScriptsInfoPackMessage(const CScriptsInfoPackMessage& other);
  CScriptsInfoPackMessage& operator=(const CScriptsInfoPackMessage& other);
  ~CScriptsInfoPackMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_INFOPACK; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  // One "INFOPACK_DATA" line per text, each a text field (a document may span many lines).
  std::wstring GetTransferString(CRecipientList recipients) const override;
  // Each "INFOPACK_DATA" line appends a text; parsing never empties the list.
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CScriptsInfoPackMessage>(*this); }
  void ResetFields() override;

  void AddInfoPack(const std::wstring& text);
  void GetInfoPacks(std::list<std::wstring>& out) const;
  // Empties the list without the lock: the owner calls it before refilling, while nothing else
  // uses the message.
  void Clear() { m_lstInfoPacks.clear(); }

 private:
  std::list<std::wstring> CopyList() const;

  std::list<std::wstring> m_lstInfoPacks;  // "INFOPACK_DATA"
  CManagedCriticalSection m_csLock{L"CScriptsInfoPackMessage::944F045F-B296"};
};
