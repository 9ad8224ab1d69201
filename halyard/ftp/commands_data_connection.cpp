// The data-connection commands PORT, EPRT, PASV and EPSV: each reads its argument, applies the
// server's data-connection policy and replaces the session's data transfer by a new one.
#include <arpa/inet.h>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/data_connection_rules.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/string_token.h"
#include "platform/text/text.h"

namespace halyard {

using platform::text::Format;

namespace {

// The replies here end with their own CRLF, so Refused or SendString can take them as they stand.
constexpr const wchar_t* kReplyActiveRefused = L"450 Active mode transfer not allowed on this server\r\n";
constexpr const wchar_t* kReplyPassiveRefused = L"450 Passive mode transfer not allowed on this server\r\n";
constexpr const wchar_t* kReplyProtocolNotSupported = L"522 Network protocol not supported, use (1)\r\n";

// An address text that did not convert (the literal all-ones address is refused with it).
bool IsInvalidAddress(const CSocketAddress& address) { return address.IPAddr() == 0xFFFFFFFFu; }

// The 200- lines of a private data address that is replaced by the control peer's, and the
// replaced address; PORT also asks the client to use passive mode.
void ReplacePrivateAddress(CActiveRequest& request, const CActivePolicy& policy, bool port) {
  // Both texts are formed while request.address still holds what the client sent, because the last
  // step overwrites it. Only the IP is exchanged there; the client's port is kept.
  const std::wstring data = request.address.DottedDecimal();
  const std::wstring peer = policy.controlPeer.DottedDecimal();
  // These are continuation lines and not a complete reply. PORT and EPRT append the closing line
  // once the request is accepted; if the target is refused afterwards, Checked drops them with the
  // rest of the request.
  request.reply = Format(L"200-Private IP address range \"%s\" detected in data port command.\r\n", data.c_str());
  if (port) request.reply += L"200-Client may be improperly configured. Instruct to use PASV instead.\r\n";
  request.reply += Format(L"200-Using control connection ip \"%s\" for your data connection instead\r\n", peer.c_str());
  request.address = CSocketAddress(policy.controlPeer.IPAddr(), request.address.Port());
}

// The handlers tell a refusal from an acceptance by ok alone, so this relies on a fresh
// CActiveRequest not being ok. The address of a refused request must not be used.
CActiveRequest Refused(const std::wstring& reply) {
  CActiveRequest request;
  request.reply = reply;
  return request;
}

// The target rule and the final form of an accepted request.
CActiveRequest Checked(CActiveRequest request, const CActivePolicy& policy) {
  // The test runs on the final address, after a private one may have been replaced, so the
  // replacement is what gets compared with the control peer. A refusal returns a new request that
  // carries only the refusal text.
  std::wstring refusal = ActiveTargetRefusal(request.address, policy);
  if (!refusal.empty()) return Refused(refusal);
  request.ok = true;
  return request;
}

}  // namespace

// The scanner is consumed from left to right, and the first failed test decides the reply. A
// missing space is reported before the active-mode setting is looked at, and a disabled active
// mode before the six numbers are read.
CActiveRequest ReadPORTRequest(CFTPScanner& scanner, const CActivePolicy& policy) {
  CFTPToken token;
  if (!scanner.Expect(kTokenSpace, token, kScanNumber))
    return Refused(L"501 Syntax error in parameters or arguments. Space Expected\r\n");
  if (!policy.activeAllowed) return Refused(kReplyActiveRefused);
  std::wstring host;
  uint32_t port = 0;
  // The first four numbers are joined with dots into the host text; the last two are the high and
  // low byte of the port. An ending of 19,137 gives 19 * 256 + 137 = 5001.
  for (int i = 0; i < 6; ++i) {
    if (!scanner.Expect(kTokenNumber, token, kScanNumber))
      return Refused(L"501 Syntax error in parameters or arguments. Integer Literal Expected\r\n");
    // With no number above 255 the port reaches at most 255 * 256 + 255 = 65535, so the later cast
    // to 16 bits loses nothing.
    if (token.m_nNumber > 255) return Refused(kReplySyntax);
    const uint32_t value = static_cast<uint32_t>(token.m_nNumber);
    if (i < 4) {
      host += std::to_wstring(value);
      if (i < 3) host += L'.';
    } else {
      port = port * 256 + value;
    }
    // A comma belongs after each of the first five numbers; after the sixth the loop ends and the
    // line must end too.
    if (i < 5 && !scanner.Expect(kTokenComma, token, kScanNumber))
      return Refused(L"501 Syntax error in parameters or arguments. Comma expected\r\n");
  }
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) return Refused(kReplySyntaxEOL);
  CActiveRequest request;
  request.address = CSocketAddress(host, static_cast<uint16_t>(port));
  if (IsInvalidAddress(request.address)) return Refused(kReplySyntax);
  // The address is replaced only when it is private while the control connection comes from
  // outside the private ranges. A client on a private network that names a private address keeps
  // it. Loopback does not count as internal here, because of the false.
  if (policy.detectPrivateIP && CFTPProtocol::IsInternalIP(request.address.DottedDecimal(), false) &&
      !CFTPProtocol::IsInternalIP(policy.controlPeer.DottedDecimal(), false))
    ReplacePrivateAddress(request, policy, true);
  return Checked(std::move(request), policy);
}

// Unlike PORT, the argument is read as one text and split at the bars afterwards. A malformed
// argument is therefore answered only after the active-mode setting has been tested.
CActiveRequest ReadEPRTRequest(CFTPScanner& scanner, const CActivePolicy& policy) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) return Refused(kReplySyntax);
  // The active-mode setting holds for both active commands.
  if (!policy.activeAllowed) return Refused(kReplyActiveRefused);
  CStringToken pieces(argument, L"|");
  // The pieces used are protocol, address and port, in this order. Another count is a syntax
  // error, while a well-formed argument with a protocol other than 1 gets the 522 reply that names
  // the supported one.
  if (pieces.Size() != 3) return Refused(kReplySyntax);
  if (pieces.Element(0) != L"1") return Refused(kReplyProtocolNotSupported);
  // Leading digits, taken modulo 65536; no digits give 0 (refused below as a system port).
  uint32_t port = 0;
  for (wchar_t c : pieces.Element(2)) {
    if (c < L'0' || c > L'9') break;
    // Reducing at each digit keeps port below 65536, so the product never exceeds 655359 and
    // cannot overflow, however long the text is. "70000" becomes 7000 after four digits, then
    // 70000 % 65536 = 4464.
    port = (port * 10 + static_cast<uint32_t>(c - L'0')) % 65536;
  }
  CActiveRequest request;
  request.address = CSocketAddress(pieces.Element(1), static_cast<uint16_t>(port));
  if (IsInvalidAddress(request.address))
    return Refused(L"501 Syntax error in parameters or arguments (network address or port is invalid).\r\n");
  if (policy.detectPrivateIP && CFTPProtocol::IsInternalIP(request.address.DottedDecimal(), false))
    ReplacePrivateAddress(request, policy, false);
  return Checked(std::move(request), policy);
}

// An empty result means the target is acceptable; otherwise the result is the complete 504 reply.
// The peer rule is tested before the port, so a target that fails both is reported as a foreign
// address.
std::wstring ActiveTargetRefusal(const CSocketAddress& target, const CActivePolicy& policy) {
  // The rule is copied because the exemption below holds for this one target and must not leak
  // into the caller's policy.
  CDataPeerRule rule = policy.peerRule;
  // The exemption is looked up only for a target that differs from the control peer, and only when
  // the policy supplies a lookup.
  if (target != policy.controlPeer && policy.targetExempt && policy.targetExempt(target)) rule.targetExempt = true;
  if (!IsDataPeerAllowed(target, policy.controlPeer, rule))
    return L"504 Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked\r\n";
  // kLowestActivePort itself is still accepted. The test also holds for the client's own address,
  // since it follows the peer rule and is not subject to its exemptions.
  if (target.Port() < kLowestActivePort)
    return Format(L"504 Connection to User-PI system port [%d] denied\r\n", static_cast<int>(target.Port()));
  return {};
}

// An empty result means the command may go on; anything else is the reply to send. No argument,
// "1" and "ALL" in any case are accepted alike, and the caller is not told which of them was
// given.
std::wstring ReadEPSVArgument(CFTPScanner& scanner) {
  CFTPToken token = scanner.GetToken(kScanNumber);
  if (token.m_nType == kTokenEndOfLine) return {};
  if (token.m_nType != kTokenSpace) return kReplySyntaxEOL;
  if (!scanner.Expect(kTokenArgument, token, kScanArgument))
    return L"501 Syntax error in parameters or arguments. String Literal Expected\r\n";
  const std::wstring argument = token.m_strArgument;
  if (argument != L"1" && !platform::text::EqualsNoCase(argument, L"ALL")) return kReplyProtocolNotSupported;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) return kReplySyntaxEOL;
  return {};
}

// The address must be a host-order number, since its top byte is printed first. The port is split
// the way PORT joins it: 5001 gives 5001 >> 8 = 19 and 5001 & 0xFF = 137, so the reply ends in
// 19,137.
std::wstring FormatPASVReply(const CSocketAddress& advertised, uint16_t port) {
  const uint32_t a = advertised.IPAddr();
  return Format(L"227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)\r\n", static_cast<int>(a >> 24),
                static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF),
                static_cast<int>(port >> 8), static_cast<int>(port & 0xFF));
}

// The fields between the first three bars stay empty because an EPSV client connects to the host
// of its control connection; only the port has to be told. That is why this command needs no
// choice of an advertised address.
std::wstring FormatEPSVReply(uint16_t port) {
  return Format(L"229 Entering Extended Passive Mode (|||%d|)\r\n", static_cast<int>(port));
}

// The flag decides whether loopback counts as internal. PORT and EPRT pass false, so a loopback
// data address is not replaced as private; PASV passes true, so a loopback client is given the
// local address.
bool CFTPProtocol::IsInternalIP(const std::wstring& address, bool loopbackInternal) {
  if (loopbackInternal && platform::text::EqualsNoCase(address, L"127.0.0.1")) return true;
  // The private ranges 10/8, 172.16/12 and 192.168/16 of a dotted address text; any other
  // text (a name, a malformed address) lies in none of them.
  in_addr parsed{};
  if (inet_pton(AF_INET, platform::text::ToUtf8(address).c_str(), &parsed) != 1) return false;
  // The conversion to host order puts the first octet in the top byte, which the shifts depend on.
  // In the middle range 0xAC is 172, and the digit 1 is the upper half of the second octet, so
  // 172.16 to 172.31 match and 172.32 (0xAC2) does not.
  const uint32_t a = ntohl(parsed.s_addr);
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

namespace {

bool IsFXPTargetExempt(const CSocketAddress& target) {
  // Without a server there is no exemption. The 2 is used for the target of a data connection,
  // where GetActivePolicy passes 1 for the control peer; the two questions must not be mixed up.
  CServerUse server;
  return server && server->IsExcludedIP(target, 2);
}

}  // namespace

// The server settings and exemptions are read again for each command, so a changed setting takes
// effect at the next PORT or EPRT. Without a server, activeAllowed and detectPrivateIP keep the
// defaults of CActivePolicy.
CActivePolicy CFTPProtocol::GetActivePolicy() {
  CActivePolicy policy;
  policy.controlPeer = m_RemoteAddress;
  // A session without a user is treated as one whose account blocks FXP.
  policy.peerRule.fxpBlocked = !m_pUser || m_pUser->ENABLE_BLOCK_FXP != 0;
  policy.targetExempt = &IsFXPTargetExempt;
  CServerUse server;
  if (server) {
    // DATA_CONNECTION 1 turns active mode off, and 2 turns passive mode off in PASV and EPSV;
    // other values restrict neither.
    policy.activeAllowed = server->DATA_CONNECTION != 1;
    policy.detectPrivateIP = server->DETECT_PRIVATEIP;
    // The exemption of the control peer is only worth a lookup when FXP is blocked at all.
    policy.peerRule.controlExempt = policy.peerRule.fxpBlocked && server->IsExcludedIP(m_RemoteAddress, 1);
  }
  return policy;
}

void CFTPProtocol::RetireDataTransfer() {
  // The exchange hands the old pointer to one caller only, so two threads retiring at once cannot
  // both detach the same transfer.
  CFTPDataTransfer* old = m_pDataTransfer.exchange(nullptr);
  if (!old) return;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  // The pointer is not used before the registry confirms the transfer. One that is no longer
  // registered is simply forgotten, as is any transfer when there is no registry.
  if (!registry || !registry->GetEventSource(old)) return;
  // Its end is no longer this session's business: no report, abort what runs, release it.
  CEngineUseGuard use(old);
  old->Detach();
}

void CFTPProtocol::InstallDataTransfer(int32_t mode) {
  // The old transfer goes first, so if creating the new one throws, the session is left with no
  // transfer rather than the outdated one.
  RetireDataTransfer();
  auto* transfer = new CFTPDataTransfer(mode, this, m_pUser.get(), m_RemoteAddress);
  // The option is set before the pointer is published, so whoever loads m_pDataTransfer finds the
  // transfer already configured.
  transfer->SetComputeCRC(m_bTransferOption);
  m_pDataTransfer.store(transfer);
}

bool CFTPProtocol::OnPORTCommand(CFTPScanner& scanner) {
  CActiveRequest request = ReadPORTRequest(scanner, GetActivePolicy());
  // A refused address leaves the data address of the last accepted command in place.
  if (!request.ok) {
    SendString(request.reply);
    return false;
  }
  m_addrDataPeer = request.address;
  InstallDataTransfer(kTransferActive);
  // request.reply is empty unless a private address was replaced; then it holds the 200- lines,
  // and the 200 line added here closes the multi-line reply. The address shown is the one that
  // will be used, not necessarily the one sent.
  SendString(request.reply + Format(L"200 IP: %s Port %d Noted. Command okay.\r\n",
                                    request.address.DottedDecimal().c_str(), static_cast<int>(request.address.Port())));
  return true;
}

bool CFTPProtocol::OnEPRTCommand(CFTPScanner& scanner) {
  CActiveRequest request = ReadEPRTRequest(scanner, GetActivePolicy());
  if (!request.ok) {
    SendString(request.reply);
    return false;
  }
  m_addrDataPeer = request.address;
  InstallDataTransfer(kTransferActive);
  SendString(request.reply + kReplyOkay);
  return true;
}

// On false the 500 reply has already been sent, so the callers return without one of their own.
// port is meaningful only on true.
bool CFTPProtocol::OpenPassiveTransfer(uint16_t& port, const wchar_t* site) {
  try {
    CSeTranslatorInstaller translator;
    InstallDataTransfer(kTransferPassive);
    CFTPDataTransfer* transfer = m_pDataTransfer.load();
    port = transfer->GetListenAddress().Port();
    // Clients that start the handshake on connecting find it answered before their command.
    if (m_nProtLevel == 4 && !m_bSSCN) transfer->AcceptEarly();
    return true;
  } catch (const CSeException& e) {
    ReportSeCatch(e, site, L"834F4954");
    // The failure can come after the new transfer was stored, for instance while its listen
    // address is read. Each handler therefore retires it, so that no unusable transfer stays
    // current. The previous one is gone by then as well.
    RetireDataTransfer();
    SendString(Format(L"500 Unexpected error creating socket: %s\r\n", e.GetErrorMessage().c_str()));
  } catch (const CException& e) {
    // No port of the range could be bound: nothing is announced.
    ReportCatch(site, L"ECE4F6AA", e.GetErrorMessage());
    RetireDataTransfer();
    SendString(L"500 Unexpected error creating socket: 0xE06D7363\r\n");
  } catch (const std::exception& e) {
    ReportCatch(site, L"ECE4F6AA", WhatText(e));
    RetireDataTransfer();
    SendString(L"500 Unexpected error creating socket: 0xE06D7363\r\n");
  }
  return false;
}

bool CFTPProtocol::OnPASVCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  bool usePassiveIP = false;
  std::wstring passiveIP;
  {
    // The settings are copied out inside this block, so the server is not held while the socket is
    // opened and a name is perhaps resolved.
    CServerUse server;
    if (server && server->DATA_CONNECTION == 2) {
      SendString(kReplyPassiveRefused);
      return false;
    }
    if (server) {
      usePassiveIP = server->USE_PASSIVE_IP != 0;
      passiveIP = server->PASSIVE_IP;
    }
  }
  uint16_t port = 0;
  if (!OpenPassiveTransfer(port, L"CFTPProtocol::OnPASVCommand")) return false;
  // Clients on the local networks and on loopback get the control connection's own address;
  // others the configured one (a name is resolved each time).
  CSocketAddress advertised = m_LocalAddress;
  if (usePassiveIP && !passiveIP.empty() && !IsInternalIP(m_RemoteAddress.DottedDecimal(), true)) {
    // The first character decides how the configured text is read: a digit means a dotted address,
    // anything else a host name to look up.
    if (passiveIP[0] >= L'0' && passiveIP[0] <= L'9') {
      advertised = CSocketAddress(passiveIP, 0);
    } else {
      try {
        advertised = CBlockingSocketEngine::GetHostByName(passiveIP, 0);
      } catch (const CException& e) {
        // The configured name of the passive address resolves to nothing: the operator must see why.
        WriteCatchLine(L"CFTPProtocol::OnPASVCommand", L"9D3E61A7", e.GetErrorMessage());
        advertised = CSocketAddress(std::wstring(), 0);
      }
    }
  }
  // The port comes from the listening socket; the advertised address supplies only the IP, and a
  // configured one is built with port 0.
  SendString(FormatPASVReply(advertised, port));
  return true;
}

bool CFTPProtocol::OnEPSVCommand(CFTPScanner& scanner) {
  // The argument is judged before the server's setting, so a bad argument gets its syntax or
  // protocol reply even where passive mode is turned off.
  std::wstring refusal = ReadEPSVArgument(scanner);
  if (!refusal.empty()) {
    SendString(refusal);
    return false;
  }
  {
    CServerUse server;
    if (server && server->DATA_CONNECTION == 2) {
      SendString(kReplyPassiveRefused);
      return false;
    }
  }
  uint16_t port = 0;
  if (!OpenPassiveTransfer(port, L"CFTPProtocol::OnEPSVCommand")) return false;
  SendString(FormatEPSVReply(port));
  return true;
}

}  // namespace halyard
