#include "halyard/scripting/script_socket.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/scripting/type_info_file_manager.h"
#include "platform/script/script_engine.h"
#include "platform/text/encoding.h"

namespace halyard {

namespace com = platform::com;
using com::Variant;

const com::ClassInfo& ScriptSocketClass() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"ScriptSocket";
    c.clsid = kScriptSocketClassId;
    c.iid = L"{0953E7F2-A1CF-4685-8DBE-ABDF2BEB38BD}";
    c.sourceIid = L"{1927EB2C-6F16-4025-95B5-A718AAA9B5DC}";
    c.members = {
        {L"Connect", CScriptSocket::kConnect, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_I4}, com::VT_BOOL},
        {L"Close", CScriptSocket::kClose, com::DISPATCH_METHOD, {}, com::VT_EMPTY},
        {L"Receive", CScriptSocket::kReceive, com::DISPATCH_METHOD, {}, com::VT_BSTR},
        {L"Send", CScriptSocket::kSend, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL},
    };
    return c;
  }();
  return info;
}

namespace {

bool TryReceive(CBlockingSocketEngine& socket, std::string& out) {
  // The wait ends at the script's time-out too (whole seconds, rounded up), and at once when a
  // stopping service interrupts the scripts: the socket is shut then, which ends the receive.
  const uint32_t leftMs = platform::script::ScriptTimeLeftMs();
  if (leftMs == 0) return false;
  const int seconds =
      static_cast<int>(std::min<uint64_t>(CScriptSocket::kTimeoutSeconds, (uint64_t(leftMs) + 999) / 1000));
  const SOCKET handle = socket.GetHandle();
  platform::script::InterruptWatch watch([handle] { ::shutdown(handle, SHUT_RDWR); });
  // Zeroed and one longer than a receive: the text ends at the first zero byte.
  std::vector<char> buffer(CScriptSocket::kReceiveCapacity + 1, 0);
  try {
    socket.Receive(buffer.data(), CScriptSocket::kReceiveCapacity, seconds);
  } catch (const CBlockingSocketEngineException&) {
    return false;  // a time-out or an error reads as no text
  }
  out.assign(buffer.data(), std::strlen(buffer.data()));
  return true;
}

}  // namespace

CScriptSocket::CScriptSocket() : CScriptObject(ScriptSocketClass()) {}

CScriptSocket::~CScriptSocket() { Close(); }

bool CScriptSocket::Connect(const std::wstring& host, int port) {
  Close();
  auto socket = std::make_unique<CBlockingSocketEngine>();
  try {
    socket->Create(AF_INET, SOCK_STREAM);
    CSocketAddress address(host, static_cast<uint16_t>(port));
    socket->Connect(address);
  } catch (const CBlockingSocketEngineException&) {
    return false;  // the script sees false; the socket is closed with its object
  }
  m_pSocket = std::move(socket);
  return true;
}

void CScriptSocket::Close() {
  // Cleanup closes the handle and ignores its errors.
  if (m_pSocket) m_pSocket->Cleanup();
  m_pSocket.reset();
}

std::wstring CScriptSocket::Receive() {
  std::string bytes;
  if (!m_pSocket || !TryReceive(*m_pSocket, bytes)) return {};
  return platform::text::FromAnsi(bytes);
}

bool CScriptSocket::Send(const std::wstring& text) {
  if (!m_pSocket) return false;
  std::string bytes = platform::text::ToAnsi(text);
  try {
    m_pSocket->Send(bytes.data(), static_cast<int>(bytes.size()), kTimeoutSeconds);
  } catch (const CBlockingSocketEngineException&) {
    return false;
  }
  return true;
}

com::HRESULT CScriptSocket::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                   std::optional<Variant>& result) {
  switch (member.dispid) {
    case kConnect: result = Variant(Connect(args[0].RawString(), args[1].ToInt32())); return com::S_OK;
    case kClose: Close(); return com::S_OK;
    case kReceive: result = Variant(Receive()); return com::S_OK;
    case kSend: result = Variant(Send(args[0].RawString())); return com::S_OK;
    default: return com::E_FAIL;
  }
}

}  // namespace halyard
