/*
 * Serves script calls on the live session table, the server log and the bans by unpacking the
 * arguments and working on the process-wide CLiveServerData. Calls about one client go through
 * ReadClient, ChangeClient or HandOutClient, which look the client up by argument 0 and do their
 * work while the table lock is held. The remaining calls use members of the live data that lock
 * for themselves. An unknown client is no error: such calls return a success code, with an empty
 * value where one is due.
 */
#include "bowsprit/objects/live_members.h"

#include "bowsprit/objects/binding.h"
#include "bowsprit/objects/client_object.h"
#include "bowsprit/objects/live_server_data.h"
#include "bowsprit/objects/server.h"

namespace bowsprit::live {

namespace com = platform::com;

namespace {

long ClientNumber(const Args& args) { return args.at(0).ToInt32(); }

// A read of one client's field: its value, or `empty` with S_FALSE when there is no such client.
template <typename Read>
HRESULT ReadClient(const Args& args, Result& result, const com::Variant& empty, Read read) {
  // The value is copied into the result inside the callback, while the table lock keeps another
  // thread from deleting the record. The pointer must not be kept past it. S_FALSE is still a
  // success code, so a caller that tests only for failure sees the empty value.
  return GetLiveServerData().WithClient(ClientNumber(args), [&](const CClientInfo* c) {
    result = c ? read(*c) : empty;
    return c ? com::S_OK : com::S_FALSE;
  });
}

// A change of one client's record; nothing when there is no such client.
template <typename Change>
HRESULT ChangeClient(const Args& args, Change change) {
  GetLiveServerData().WithClient(ClientNumber(args), [&](CClientInfo* c) {
    if (c) change(*c);
  });
  // The answer is S_OK whether or not the client was found, so a late update for a session already
  // deleted passes silently.
  return com::S_OK;
}

std::wstring Text(const Args& args, std::size_t i) { return args.at(i).ToString(); }

// The client object pointed at the client, or null when there is no client or no object.
HRESULT HandOutClient(const Args& args, Result& result, HRESULT missing) {
  // `missing` is the code for an unknown client and is the sole difference between the two
  // callers. If the client exists but CClient::Instance gives nothing, both return S_FALSE. In
  // either case the result is a null object, not an unset one.
  return GetLiveServerData().WithClient(ClientNumber(args), [&](const CClientInfo* c) {
    std::shared_ptr<CClient> client = c ? CClient::Instance() : nullptr;
    if (!client) {
      result = com::Variant::Object(nullptr);
      return c ? com::S_FALSE : missing;
    }
    // Just the number is handed over, not the record pointer, which could dangle once the table
    // lock is released.
    client->SetClientID(c->ClientID);
    result = com::Variant::Object(client);
    return com::S_OK;
  });
}

}  // namespace

HRESULT AddServerLog(CServer& server, Args& args, Result&) {
  const std::wstring line = Text(args, 0);
  // The line is stored before the event fires, so a subscriber that reads the server log can
  // already find it. The table lock taken for storing is released again by then, so this function
  // does not hold it while subscribers run.
  GetLiveServerData().AddServerLog(line);
  // Subscribers that fail are passed over by the event server; the call succeeds regardless.
  if (com::Server* events = server.EventServer()) events->Fire(server, 1, {com::Variant(line)});
  return com::S_OK;
}

// Arguments 3 and 4 are the local and the remote address. Both are text, so swapping them would
// compile and merely exchange the two.
HRESULT AddClient(CServer&, Args& args, Result&) {
  // The password (argument 2) is not kept: nothing here needs it.
  GetLiveServerData().AddClient(ClientNumber(args), Text(args, 1), Text(args, 3), Text(args, 4), args.at(5).ToDate());
  return com::S_OK;
}

HRESULT DelClient(CServer&, Args& args, Result&) {
  GetLiveServerData().DelClient(ClientNumber(args));
  return com::S_OK;
}

HRESULT SetClientFolder(CServer&, Args& args, Result&) {
  return ChangeClient(args, [&](CClientInfo& c) { c.CurrentFolder = Text(args, 1); });
}

HRESULT SetClientActivity(CServer&, Args& args, Result&) {
  return ChangeClient(args, [&](CClientInfo& c) { c.Activity = Text(args, 1); });
}

HRESULT SetClientTransferStats(CServer&, Args& args, Result&) {
  // The six figures replace the old ones and are not added or compared: a peak of 500 followed by
  // a call with 300 leaves 300. They are written under one hold of the lock, so no single read
  // falls between them, but two separate reads may see different updates.
  return ChangeClient(args, [&](CClientInfo& c) {
    c.KBDownloaded = args.at(1).ToInt32();
    c.KBUploaded = args.at(2).ToInt32();
    c.FilesDownloaded = args.at(3).ToInt32();
    c.FilesUploaded = args.at(4).ToInt32();
    c.PeakDownloadSpeed = args.at(5).ToInt32();
    c.PeakUploadSpeed = args.at(6).ToInt32();
  });
}

// A client that has transferred nothing also reads as 0; the return code is what tells it from an
// unknown client.
HRESULT ClientKBDownloaded(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(0), [](const CClientInfo& c) { return com::Variant(c.KBDownloaded); });
}

HRESULT ClientKBUploaded(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(0), [](const CClientInfo& c) { return com::Variant(c.KBUploaded); });
}

HRESULT ClientPeakDownloadSpeed(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(0),
                    [](const CClientInfo& c) { return com::Variant(c.PeakDownloadSpeed); });
}

HRESULT ClientPeakUploadSpeed(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(0),
                    [](const CClientInfo& c) { return com::Variant(c.PeakUploadSpeed); });
}

// An unknown client gives date 0.0, which in OLE Automation is 30 December 1899, not an empty
// value.
HRESULT ClientLoginDate(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant::Date(0.0),
                    [](const CClientInfo& c) { return com::Variant::Date(c.LoginDate); });
}

HRESULT ClientUsername(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""), [](const CClientInfo& c) { return com::Variant(c.Username); });
}

HRESULT ClientLocalIP(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""), [](const CClientInfo& c) { return com::Variant(c.LocalIP); });
}

HRESULT ClientRemoteIP(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""), [](const CClientInfo& c) { return com::Variant(c.RemoteIP); });
}

HRESULT ClientActivity(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""), [](const CClientInfo& c) { return com::Variant(c.Activity); });
}

HRESULT ClientCurrentFolder(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""),
                    [](const CClientInfo& c) { return com::Variant(c.CurrentFolder); });
}

HRESULT ClientDownloadList(CServer&, Args& args, Result& result) {
  // The text is joined while the table lock is held, and the list's own lock is taken inside it.
  return ReadClient(args, result, com::Variant(L""),
                    [](const CClientInfo& c) { return com::Variant(c.GetDownloadHistoryText()); });
}

HRESULT ClientUploadList(CServer&, Args& args, Result& result) {
  return ReadClient(args, result, com::Variant(L""),
                    [](const CClientInfo& c) { return com::Variant(c.GetUploadHistoryText()); });
}

HRESULT GetClient(CServer&, Args& args, Result& result) { return HandOutClient(args, result, com::S_FALSE); }

HRESULT GetClientObject(CServer&, Args& args, Result& result) { return HandOutClient(args, result, com::S_OK); }

HRESULT ClientIDs(CServer&, Args&, Result& result) {
  std::wstring text;
  // Each number is followed by a line break, the last one too: clients 3 and 7 give "3\r\n7\r\n",
  // and an empty table gives empty text.
  for (long id : GetLiveServerData().ClientIDs()) text += std::to_wstring(id) + L"\r\n";
  result = com::Variant(text);
  return com::S_OK;
}

HRESULT GetClientIDList(CServer&, Args&, Result& result) {
  com::VariantArray ids;
  // The numbers are a snapshot. A client may be gone by the time the caller asks about it, and
  // that read then answers S_FALSE.
  for (long id : GetLiveServerData().ClientIDs()) ids.emplace_back(id);
  result = com::MakeArray(std::move(ids));
  return com::S_OK;
}

HRESULT Reset(CServer&, Args&, Result&) {
  GetLiveServerData().Reset();
  return com::S_OK;
}

// Histories are not trimmed as the client log is, so the download list text holds each entry added
// since the record was made.
HRESULT AddClientDownloadHistory(CServer&, Args& args, Result&) {
  return ChangeClient(args, [&](CClientInfo& c) { c.AddDownloadHistory(Text(args, 1)); });
}

HRESULT AddClientUploadHistory(CServer&, Args& args, Result&) {
  return ChangeClient(args, [&](CClientInfo& c) { c.AddUploadHistory(Text(args, 1)); });
}

HRESULT AddClientLog(CServer&, Args& args, Result&) {
  return ChangeClient(args, [&](CClientInfo& c) { c.AddClientLog(Text(args, 1)); });
}

// The domain argument names no list: every ban goes to the one list there is.
HRESULT Internal_AddIPBan(CServer&, Args& args, Result&) {
  GetLiveServerData().AddIPBan(Text(args, 1));
  return com::S_OK;
}

HRESULT Internal_RemoveIPBan(CServer&, Args& args, Result&) {
  // The text must equal the banned one exactly; if none matches, the list is unchanged and the
  // call still succeeds.
  GetLiveServerData().RemoveIPBan(Text(args, 1));
  return com::S_OK;
}

HRESULT GetIPBanList(CServer&, Args&, Result& result) {
  result = TextArray(GetLiveServerData().IPBanList());
  return com::S_OK;
}

HRESULT GetServerLogs(CServer&, Args&, Result& result) {
  result = TextArray(GetLiveServerData().ServerLogs());
  return com::S_OK;
}

}  // namespace bowsprit::live
