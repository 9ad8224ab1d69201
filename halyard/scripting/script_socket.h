#pragma once
// "ScriptSocket": one blocking IPv4 TCP connection of a script. Members:
//   Connect(host, port) -> bool (DISPID 3900) closes a previous connection first
//   Close()                     (DISPID 3901)
//   Receive() -> text           (DISPID 3902) one receive of up to 65534 bytes, 15 s at most;
//                                             "" without a connection, on time-out or error
//   Send(text) -> bool          (DISPID 3903) the text's ANSI bytes, 15 s at most
// It raises no events.
#include <memory>
#include <mutex>

#include "halyard/scripting/script_event_source.h"

namespace halyard {

class CBlockingSocketEngine;

const platform::com::ClassInfo& ScriptSocketClass();

class CScriptSocket : public CScriptObject {
 public:
  static constexpr DISPID kConnect = 3900;
  static constexpr DISPID kClose = 3901;
  static constexpr DISPID kReceive = 3902;
  static constexpr DISPID kSend = 3903;
  static constexpr int kTimeoutSeconds = 15;
  static constexpr int kReceiveCapacity = 65534;

  CScriptSocket();
  ~CScriptSocket() override;

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

  bool Connect(const std::wstring& host, int port);
  void Close();
  std::wstring Receive();
  bool Send(const std::wstring& text);

 private:
  std::unique_ptr<CBlockingSocketEngine> m_pSocket;
};

}  // namespace halyard
