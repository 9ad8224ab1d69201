#pragma once
// The reply texts and argument rules of the control session's commands, kept apart from the
// session object so that each rule can be checked on its own: HELP, FEAT, the OPTS options, the
// checksum and file-time argument forms, STAT's listing switches, operator messages, and the
// ratio and quota arithmetic of a logged-in session.
#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halyard {

class CTransferLimit;

// ---- multi-line replies ----

// Splits a text at CR and LF (empty pieces skipped); every piece but the last becomes
// "<code>-<piece>\r\n", the last "<code> <piece>\r\n". A line of `maxLine` characters or more
// (CR LF included) is left out, except the final line when `keepFinalLine` is set, so that the
// reply always ends. Empty text gives an empty reply.
std::wstring FormatMultilineReply(int32_t code, const std::wstring& text, size_t maxLine = 500,
                                  bool keepFinalLine = false);

// The reply of an operator message: U+00FF stands for a line break; 214 lines.
std::wstring FormatOperatorMessage(const std::wstring& text);

// A path as a 257 reply quotes it: every double quote inside written twice, so that clients
// read the whole name (RFC 959, appendix II).
std::wstring QuoteReplyPath(const std::wstring& path);

// ---- HELP ----

// The verbs that HELP lists, in order, with their syntax texts.
struct HelpEntry {
  const wchar_t* verb;
  const wchar_t* syntax;
};
const std::vector<HelpEntry>& GetHelpTable();
// The middle block of "HELP" alone: one line per table row, four blanks and the verb.
std::wstring BuildHelpVerbList();
// "214 Syntax: ..." for a verb of the table (case ignored), else the 502 reply naming it.
std::wstring BuildHelpTopicReply(const std::wstring& topic);

// ---- FEAT and OPTS ----

inline constexpr int kMLSTFactCount = 9;
// Fact names by index: type, size, modify, create, perm, unix.owner, unix.group,
// windows.lastaccesstime, win32.ea.
const wchar_t* GetMLSTFactName(int index);
// The facts a new session selects (0 to 4).
std::map<uint32_t, bool> DefaultMLSTFacts();

// The whole FEAT reply for the enabled verbs, the fact selection and the MODE Z setting.
std::wstring BuildFeatReply(const std::bitset<49>& enabled, const std::map<uint32_t, bool>& facts, bool modeZSupport);

// OPTS MLST: the pieces of the OPTS argument (the first is "MLST"). Fills all nine indexes and
// answers the 200 reply.
std::wstring ApplyMLSTOption(const std::vector<std::wstring>& pieces, std::map<uint32_t, bool>& facts);

// OPTS MODE Z: the pieces of the OPTS argument ("MODE", "Z", then name/value pairs). Changes the
// level as the pairs ask (up to a refused pair) and answers the reply. Without a complete pair
// the reply is a 501.
std::wstring ApplyModeZOption(const std::vector<std::wstring>& pieces, int32_t& level);

// ---- checksum and file-time arguments ----

// The argument of XCRC, XMD5 and XSHA1: a path (in double quotes when it holds blanks), then an
// optional start and length. False on a syntax error. `quoted` tells which form was used.
bool ParseChecksumArgument(const std::wstring& argument, std::wstring& path, int64_t& start, int64_t& length,
                           bool& quoted);
// Leading digits after optional blanks and sign; 0 when there are none (saturates on overflow).
int64_t ParseLeadingNumber(const std::wstring& text);

// The set form of MDTM: at least two pieces and a first piece of 14 characters. Fills the time
// text and the path (the other pieces joined with one blank).
bool SplitMDTMSetForm(const std::wstring& argument, std::wstring& timeText, std::wstring& path);

// STAT's argument: listing switches in a first piece beginning with "-" ("l" order by time off,
// "t" on, "r" reverse), the rest a path (pieces joined and trimmed).
void ParseStatArgument(const std::wstring& argument, std::wstring& path, bool& reverseOrder, bool& orderByTime);

// ---- ratios and quotas ----

// What the ratio and quota rules read: the account's settings and stored totals, the session's
// counters and the account's running totals of the current day, week and month.
struct CQuotaFigures {
  bool enableRatio = false;
  int32_t ratioType = 0;
  int32_t uploadRatio = 1;    // 0 counts as 1
  int32_t downloadRatio = 1;  // 0 counts as 1
  int32_t ratioCredit = 0;
  int32_t sessionCredits = 0;

  bool enableQuota = false;
  int32_t quotaType = 0;
  int32_t maxQuota = 0;
  bool showQuotaUpdates = true;

  int64_t filesUploadedTotal = 0, filesDownloadedTotal = 0, kbUploadedTotal = 0, kbDownloadedTotal = 0;
  int64_t diskUsageKB = 0;
  int64_t sessionKBUploaded = 0, sessionKBDownloaded = 0, sessionFilesUploaded = 0, sessionFilesDownloaded = 0;

  // [period 0 day, 1 week, 2 month]
  int64_t periodFilesUploaded[3] = {0, 0, 0};
  int64_t periodFilesDownloaded[3] = {0, 0, 0};
  int64_t periodKBUploaded[3] = {0, 0, 0};
  int64_t periodKBDownloaded[3] = {0, 0, 0};
};

struct CRatioFigures {
  int32_t up = 1, down = 1;  // U and D, 0 taken as 1
  int64_t uploads = 0, downloads = 0;
  int64_t available = 0;    // C + D * uploads - U * downloads
  int64_t creditsLeft = 0;  // C - downloads, not below 0
};
CRatioFigures ComputeRatioFigures(const CQuotaFigures& f);

// True when the ratio forbids downloading that many files and KB; `reply` then holds the 451.
bool RatioExceeded(const CQuotaFigures& f, uint32_t files, uint32_t kb, std::wstring& reply);
// The current figure of a quota kind (0 to 14); 0 out of range.
int64_t QuotaKindFigure(const CQuotaFigures& f, int32_t kind);
// The current figure of the account's quota; 0 when the quota is off.
int64_t CurrentQuotaFigure(const CQuotaFigures& f);
// Direction 0 upload, 1 download. The disk kind compares the disk usage plus the KB with the
// maximum that its refusal shows.
bool QuotaExceeded(const CQuotaFigures& f, int32_t direction, uint32_t kb, std::wstring& reply);
// The same for one transfer limit (kind from TYPE, DIRECTION and UNITS; maximum LIMIT).
bool LimitExceeded(const CQuotaFigures& f, const CTransferLimit& limit, uint32_t kb, std::wstring& reply);

// The two ratio lines (empty when ratios are off) and the quota line (empty unless the quota and
// its updates are on).
std::wstring RatioStatusText(const CQuotaFigures& f);
std::wstring QuotaStatusText(const CQuotaFigures& f);

}  // namespace halyard
