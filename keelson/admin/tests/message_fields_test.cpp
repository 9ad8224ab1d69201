// Every row of every message's field table: written and read back, and carried by each kind of
// copy. A value that comes back different names the row whose writer, reader or copy lost it.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <set>
#include <type_traits>

#include "keelson/admin/control_message.h"
#include "keelson/admin/ipc_message_factory.h"
#include "keelson/admin/message_fields.h"
#include "keelson/admin/protocol_message.h"
#include "keelson/admin/protocol_state_message.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_state_message.h"
#include "keelson/admin/server_stats_message.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/admin/tests/block_test_support.h"
#include "keelson/admin/transfer_message.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using platform::com::Variant;

std::wstring Key(int32_t keyword) { return CIPCScanner::kwlp_table[keyword]; }

std::string Name(int32_t keyword) {
  const std::wstring key = Key(keyword);
  return std::string(key.begin(), key.end());
}

// A value of the row's kind, unlike every initial value and unlike the other rows' values. The
// values survive their line form: two decimals, whole seconds, a 32-bit number where only the low
// 32 bits are read back.
template <class R, class M = R>
void SetDistinct(std::type_identity_t<M>& m, const CMessageField<R>& row, int i) {
  switch (row.kind) {
    case FieldKind::Int32: m.*std::get<int32_t R::*>(row.member) = 1000 + i; break;
    case FieldKind::Int64: m.*std::get<int64_t R::*>(row.member) = (int64_t{1} << 33) + i; break;
    case FieldKind::Int64Low32: m.*std::get<int64_t R::*>(row.member) = -70000 - i; break;
    case FieldKind::Real: m.*std::get<double R::*>(row.member) = 0.25 + i; break;
    case FieldKind::Time:
      m.*std::get<CDateTime R::*>(row.member) =
          CDateTime::FromParts(2012, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (7 * i) % 60);
      break;
    case FieldKind::Text:
    case FieldKind::TextOrEmpty: m.*std::get<std::wstring R::*>(row.member) = L"value " + std::to_wstring(i); break;
    case FieldKind::Encoded:
      m.*std::get<std::wstring R::*>(row.member) = L"first line\r\nsecond line " + std::to_wstring(i);
      break;
    case FieldKind::Flag: m.*std::get<bool R::*>(row.member) = true; break;
    case FieldKind::UserId: m.*std::get<Variant R::*>(row.member) = Variant::Int(4200 + i); break;
    case FieldKind::Address:
      m.*std::get<CSocketAddress R::*>(row.member) =
          CSocketAddress(L"10.1.2." + std::to_wstring(1 + i % 250), static_cast<uint16_t>(2000 + i));
      break;
  }
}

// The row's value as a line carries it, for the rows only ever read.
template <class R, class M = R>
std::wstring LineValue(const std::type_identity_t<M>& m, const CMessageField<R>& row) {
  switch (row.kind) {
    case FieldKind::Int32: return std::to_wstring(m.*std::get<int32_t R::*>(row.member));
    case FieldKind::Time: return (m.*std::get<CDateTime R::*>(row.member)).FormatTransfer();
    case FieldKind::Text: return m.*std::get<std::wstring R::*>(row.member);
    case FieldKind::Address: {
      const CSocketAddress& a = m.*std::get<CSocketAddress R::*>(row.member);
      std::wstring dotted = a.DottedDecimal();
      for (wchar_t& c : dotted)
        if (c == L'.') c = L',';
      return dotted + L"," + std::to_wstring(a.Port() / 256) + L"," + std::to_wstring(a.Port() % 256);
    }
    default: ADD_FAILURE() << "no line form for a read-only row " << Name(row.keyword); return {};
  }
}

template <class R, class M = R>
testing::AssertionResult SameField(const std::type_identity_t<M>& a, const std::type_identity_t<M>& b,
                                   const CMessageField<R>& row) {
  const bool same = row.written ? (a.*row.written)() == (b.*row.written)()
                                : std::visit([&](auto member) { return a.*member == b.*member; }, row.member);
  if (same) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Name(row.keyword) << " differs";
}

void ExpectSameTimes(const CMessage& a, const CMessage& b, const char* how) {
  EXPECT_EQ(a.m_dtMessageTime, b.m_dtMessageTime) << how;
  EXPECT_EQ(a.m_dtTransmissionTime, b.m_dtTransmissionTime) << how;
  EXPECT_EQ(a.m_dtReceptionTime, b.m_dtReceptionTime) << how;
}

// Gives every row its own value and the times their own; `prepare` adds what no row holds.
template <class R, class M>
M Filled(std::span<const CMessageField<R>> rows, const std::function<void(M&)>& prepare) {
  M m;
  int i = 0;
  for (const CMessageField<R>& row : rows) SetDistinct<R, M>(m, row, ++i);
  m.m_dtMessageTime = CDateTime::FromParts(2011, 1, 7, 4, 5, 9);
  m.m_dtTransmissionTime = CDateTime::FromParts(2011, 2, 8, 5, 6, 10);
  m.m_dtReceptionTime = CDateTime::FromParts(2011, 3, 9, 6, 7, 11);
  if (prepare) prepare(m);
  return m;
}

// R is the class the rows name members of, M the message type (R or a class derived from it).
template <class R, class M = R>
void CheckRows(std::span<const CMessageField<R>> rows, const std::function<void(M&)>& prepare = {}) {
  ASSERT_FALSE(rows.empty());
  std::set<int32_t> keywords;
  for (const CMessageField<R>& row : rows) {
    for (int32_t keyword : {row.keyword, row.portKeyword, row.packedKeyword})
      if (keyword >= 0) {
        EXPECT_TRUE(keywords.insert(keyword).second) << Name(keyword);
      }
  }
  // One field per row.
  for (size_t a = 0; a < rows.size(); ++a) {
    for (size_t b = a + 1; b < rows.size(); ++b) {
      EXPECT_FALSE(rows[a].member == rows[b].member) << Name(rows[a].keyword) << " and " << Name(rows[b].keyword);
    }
  }

  // Written and read back by a message of the type, the way a receiving connection reads it.
  const M source = Filled<R, M>(rows, prepare);
  const std::wstring block = source.GetTransferString({7, 9});
  M back;
  for (bool ok : FeedBlock(back, block)) EXPECT_TRUE(ok);
  ExpectSameTimes(source, back, "read back");
  const std::vector<std::wstring> lines = admin_test::Lines(block);
  for (const CMessageField<R>& row : rows) {
    if (row.write == FieldWrite::Never) continue;
    EXPECT_TRUE((SameField<R, M>(source, back, row))) << "read back";
    for (int32_t keyword : {row.keyword, row.portKeyword}) {
      if (keyword < 0) continue;
      int found = 0;
      for (const std::wstring& line : lines) found += line.rfind(Key(keyword) + L" ", 0) == 0;
      EXPECT_EQ(found, 1) << Name(keyword) << " lines";
    }
  }

  // A row that is only read fills its field from a line of its own.
  for (const CMessageField<R>& row : rows) {
    if (row.write != FieldWrite::Never) continue;
    M expected;
    SetDistinct<R, M>(expected, row, 77);
    M read;
    EXPECT_TRUE(FeedLine(read, Key(row.keyword) + L" " + LineValue<R, M>(expected, row) + L"\r\n"))
        << Name(row.keyword);
    EXPECT_TRUE((SameField<R, M>(expected, read, row))) << "read only";
  }

  // Every kind of copy carries every row.
  const M constructed(source);
  M assigned;
  assigned = source;
  const std::unique_ptr<CMessage> clone = source.Clone();
  const M* cloned = dynamic_cast<const M*>(clone.get());
  ASSERT_NE(cloned, nullptr);
  for (const M* copy : std::initializer_list<const M*>{&constructed, &assigned, cloned}) {
    ExpectSameTimes(source, *copy, "copy");
    EXPECT_EQ(copy->GetRefs(), 0);
    for (const CMessageField<R>& row : rows) EXPECT_TRUE((SameField<R, M>(source, *copy, row))) << "copy";
    EXPECT_EQ(copy->GetTransferString({7, 9}), block);
  }
}

// One case per message type.
struct Case {
  uint32_t type;
  std::function<void()> check;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {MSGTYPE_SERVER, [] { CheckRows(CServerMessage::Fields()); }},
      {MSGTYPE_PROTOCOL,
       [] {
         CheckRows(CProtocolMessage::Fields());
         // The collected lines are what the text row writes once there are any.
         CheckRows<CProtocolMessage>(CProtocolMessage::Fields(),
                                     std::function<void(CProtocolMessage&)>([](CProtocolMessage& m) {
                                       m.AddMessage(L"USER anonymous\r\n", false);
                                       m.AddMessage(L"331 Password required\r\n", false);
                                     }));
       }},
      {MSGTYPE_TRANSFER, [] { CheckRows(CTransferMessage::Fields()); }},
      {MSGTYPE_PROTOCOL_STATE, [] { CheckRows(CProtocolStateMessage::Fields()); }},
      {MSGTYPE_CONTROL, [] { CheckRows(CControlMessage::Fields()); }},
      {MSGTYPE_SERVER_OPTIONS, [] { CheckRows(CServerOptionsMessage::Fields()); }},
      {MSGTYPE_SERVER_STATE, [] { CheckRows(CServerStateMessage::Fields()); }},
      {MSGTYPE_SERVER_REPORT, [] { CheckRows(CServerReportMessage::Fields()); }},
      {MSGTYPE_SERVER_PERSIST, [] { CheckRows(CServerXMLPersistMessage::Fields()); }},
      {MSGTYPE_SCRIPTS_PERSIST,
       [] {
         CheckRows<CTablePersistMessage, CScriptsXMLPersistMsg>(CTablePersistMessage::Fields(KW_SCRPERSIST_BASE64DATA));
       }},
      {MSGTYPE_DOMAINS_PERSIST,
       [] {
         CheckRows<CTablePersistMessage, CDomainsPersistMessage>(
             CTablePersistMessage::Fields(KW_DOMPERSIST_BASE64DATA));
       }},
      {MSGTYPE_INFOPACK,
       [] {
         // Its one field is a list, kept under the message's own lock.
         CScriptsInfoPackMessage source;
         source.AddInfoPack(L"<pack>\r\n  <script name=\"a\"/>\r\n</pack>");
         source.AddInfoPack(L"second");
         CScriptsInfoPackMessage back;
         for (bool ok : FeedBlock(back, source.GetTransferString({7}))) EXPECT_TRUE(ok);
         std::list<std::wstring> want, got;
         source.GetInfoPacks(want);
         back.GetInfoPacks(got);
         EXPECT_EQ(got, want);
         const CScriptsInfoPackMessage constructed(source);
         CScriptsInfoPackMessage assigned;
         assigned = source;
         for (const CScriptsInfoPackMessage* copy :
              std::initializer_list<const CScriptsInfoPackMessage*>{&constructed, &assigned}) {
           copy->GetInfoPacks(got);
           EXPECT_EQ(got, want);
         }
       }},
      {MSGTYPE_SERVER_STATS, [] { CheckRows(CServerStatsMessage::Fields()); }},
  };
  return cases;
}

TEST(MessageFields, EveryRowOfEveryMessageTravelsAndIsCopied) {
  for (const CMessageTypeInfo& info : MessageTypeTable()) {
    SCOPED_TRACE(std::string(info.className, info.className + wcslen(info.className)));
    const Case* found = nullptr;
    for (const Case& c : Cases())
      if (c.type == info.type) found = &c;
    ASSERT_NE(found, nullptr);
    ASSERT_NE(CreateLinkMessage(info.type), nullptr);
    found->check();
  }
}

TEST(MessageFields, ACopyKeepsNoAsLastReadPartAndNoFlag) {
  // What a block left behind while being read, and an object's own flags, stay with that object.
  CProtocolMessage read;
  ASSERT_TRUE(FeedLine(read, L"PM_LOCAL_ADDRESS 10.0.0.1\r\n"));
  ASSERT_TRUE(FeedLine(read, L"PM_LOCAL_PORT 2121\r\n"));
  read.SetDiscard(true);
  read.m_bCache = false;
  const CProtocolMessage constructed(read);
  EXPECT_EQ(constructed.m_addrLocal, read.m_addrLocal);
  EXPECT_EQ(constructed.m_strLocalAddress.Get(), L"");
  EXPECT_EQ(constructed.m_nLocalPort.Get(), 0);
  EXPECT_FALSE(constructed.DiscardMessage());
  EXPECT_TRUE(constructed.CacheMessage());
  CProtocolMessage assigned;
  assigned = read;
  EXPECT_FALSE(assigned.DiscardMessage());
  EXPECT_TRUE(assigned.CacheMessage());
  EXPECT_EQ(assigned.m_strLocalAddress.Get(), L"");

  CControlMessage control;
  control.SetDiscard(false);
  CControlMessage target;
  target = control;
  EXPECT_TRUE(target.DiscardMessage());
  EXPECT_TRUE(CControlMessage(control).DiscardMessage());
}

}  // namespace
