/*
 * Moves a session's protocol report between its object form and the key lines or fixed binary
 * record of the administration link. The table from Fields drives writing, reading and resetting,
 * so the three agree on the fields. Text comes from two stores, the collected lines and one
 * current text, and Text chooses between them for both the transfer and the log form. Copying the
 * lines takes a lock shared by the line buffers.
 */
#include "keelson/admin/protocol_message.h"

#include "keelson/admin/record_bytes.h"
#include "keelson/runtime/sync/lock_resource.h"

using platform::com::Variant;

CProtocolMessage::CProtocolMessage() = default;

// The base is built from a temporary that Snapshot copied under the shared lock, since an
// initializer list has no room for a guard.
CProtocolMessage::CLines::CLines(const CLines& other) : CCircularStringBuffer(other.Snapshot()) {}

CProtocolMessage::CLines& CProtocolMessage::CLines::operator=(const CLines& other) {
  if (this != &other) {
    CLockResource guard(&CCircularStringBuffer::m_ListCC, false);  // the session may be appending
    CCircularStringBuffer::operator=(other);
  }
  return *this;
}

CCircularStringBuffer CProtocolMessage::CLines::Snapshot() const {
  CLockResource guard(&CCircularStringBuffer::m_ListCC, false);
  // Copies the base part into the return value before the guard is destroyed, so the lock covers
  // the whole copy.
  return *this;
}

std::span<const CMessageField<CProtocolMessage>> CProtocolMessage::Fields() {
  using M = CProtocolMessage;
  // Built once, on the first call. Row order is the order of the written lines.
  static const CMessageField<M> rows[] = {
      {KW_PROTOCOL_ID, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolID},
      {KW_USER_ID, FieldKind::UserId, FieldWrite::Always, &M::m_vtUserID},
      {KW_PM_EVENTTIME, FieldKind::Time, FieldWrite::Always, &M::m_dtEventTime},
      {KW_PM_PROTSTATE, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolState},
      {KW_PM_MESSAGECODE, FieldKind::Int32, FieldWrite::Always, &M::m_nMessageCode},
      // Written: the collected lines joined, or the current text; read into the current text.
      {KW_PM_MESSAGE, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strMessage, &M::Text},
      {KW_USER_NAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strUserName},
      {KW_PM_STATUS, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strStatus},
      AddressField<M>(KW_PM_LOCAL_ADDRESS, KW_PM_LOCAL_PORT, KW_PM_LOCALADDR, &M::m_addrLocal, &M::m_strLocalAddress,
                      &M::m_nLocalPort),
      AddressField<M>(KW_PM_REMOTE_ADDRESS, KW_PM_REMOTE_PORT, KW_PM_REMOTEADDR, &M::m_addrRemote,
                      &M::m_strRemoteAddress, &M::m_nRemotePort),
  };
  return rows;
}

void CProtocolMessage::ResetFields() {
  // The assignment keeps this object's two flags.
  *this = CProtocolMessage();
  // Needed after the assignment, which leaves the uncopied as-last-read fields with their old
  // values.
  message_fields::ResetReadParts(*this, Fields());
}

void CProtocolMessage::AddMessage(std::wstring text, bool replace) {
  if (replace) {
    m_strMessage = std::move(text);
  } else {
    m_lstMessages.Add(text);
  }
}

void CProtocolMessage::FreeExtra() {
  m_lstMessages.Clear();
  m_strMessage.clear();
  // Clearing alone may keep the capacity, so the release of a long text's memory is requested as
  // well.
  m_strMessage.shrink_to_fit();
}

std::wstring CProtocolMessage::Text() const {
  // Collected lines win: a current text set beside them stays hidden until they are cleared.
  if (m_lstMessages.Entries() > 0) return m_lstMessages.GetString(L"");
  return m_strMessage;
}

// Splits at each CR or LF and drops the empty pieces. "a", CR LF, CR LF, "b" gives two stamped
// lines: the second CR LF pair produces only empty pieces.
std::wstring CProtocolMessage::ToString(const std::wstring& pattern) const {
  const std::wstring text = Text();
  if (pattern.empty()) return text;
  const std::wstring stamp = m_dtMessageTime.Format((pattern + L" ").c_str());
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(L"\r\n", i);
    const size_t stop = end == std::wstring::npos ? text.size() : end;
    if (stop > i) {
      out += stamp;
      out.append(text, i, stop - i);
      out += L"\r\n";
    }
    // Steps over the break character; after the last piece it becomes size + 1, which ends the
    // loop.
    i = stop + 1;
  }
  return out;
}

std::wstring CProtocolMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

void CProtocolMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  // A record of another size is ignored whole, so the reads below stay within its 40 bytes.
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  m_dtEventTime.date = ReadRecordField<double>(r);
  m_dtEventTime.valid = true;
  m_nProtocolState = ReadRecordField<int32_t>(r + 8);
  // Only a variant that holds its value in place means anything in another process; any other
  // kind (text, objects, references) leaves the account id as it was.
  const uint16_t vt = ReadRecordField<uint16_t>(r + 16);
  // The variant starts at offset 16 with its type; its value lies 8 bytes further on.
  const uint8_t* value = r + 24;
  switch (vt) {
    case platform::com::VT_EMPTY: m_vtUserID = Variant(); break;
    case platform::com::VT_I1:
    case platform::com::VT_I2: m_vtUserID = Variant::I2(ReadRecordField<int16_t>(value)); break;
    case platform::com::VT_UI1: m_vtUserID = Variant::UI1(value[0]); break;
    case platform::com::VT_I4: m_vtUserID = Variant::I4(ReadRecordField<int32_t>(value)); break;
    case platform::com::VT_INT: m_vtUserID = Variant::Int(ReadRecordField<int32_t>(value)); break;
    case platform::com::VT_UI4: m_vtUserID = Variant(ReadRecordField<uint32_t>(value)); break;
    case platform::com::VT_I8: m_vtUserID = Variant::I8(ReadRecordField<int64_t>(value)); break;
    default: break;
  }
  m_nProtocolID = ReadRecordField<int32_t>(r + 32);
  m_nMessageCode = ReadRecordField<int32_t>(r + 36);
}

bool CProtocolMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token, &CProtocolMessage::ReadCompactRecord);
}
