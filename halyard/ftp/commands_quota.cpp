// Ratios, quotas and transfer limits of a logged-in session: the tests before a transfer, the
// status lines that replies carry in front, and the figures of the state message.
#include <atomic>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/quota_cache.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"

namespace halyard {

// Gathers one snapshot of the session counters and the account's rules, which the tests and status
// lines below take as their only input. The session figures come first, so a session without a
// user still reports them and leaves the account fields at their defaults.
CQuotaFigures CFTPProtocol::GetQuotaFigures() {
  CQuotaFigures f;
  f.sessionKBUploaded = m_nKBUploaded;
  f.sessionKBDownloaded = m_nKBDownloaded;
  f.sessionFilesUploaded = m_nFilesUploaded;
  f.sessionFilesDownloaded = m_nFilesDownloaded;
  // The credits are a plain integer read through an atomic view, so code that changes them while
  // this can run must go through an atomic view as well.
  f.sessionCredits = std::atomic_ref<int32_t>(m_nSessionCredits).load();
  CFTPUser* user = m_pUser.get();
  if (!user) return f;
  f.enableRatio = user->ENABLE_RATIO != 0;
  f.ratioType = user->RATIO_CREDIT_TYPE;
  f.uploadRatio = user->UPLOAD_RATIO;
  f.downloadRatio = user->DOWNLOAD_RATIO;
  f.ratioCredit = user->RATIO_CREDIT;
  f.enableQuota = user->ENABLE_QUOTA != 0;
  f.quotaType = user->QUOTA_TYPE;
  f.maxQuota = user->MAX_QUOTA;
  f.showQuotaUpdates = user->SHOW_QUOTA_UPDATES != 0;
  f.filesUploadedTotal = user->FILES_UPLOADED;
  f.filesDownloadedTotal = user->FILES_DOWNLOADED;
  f.kbUploadedTotal = user->KB_UPLOADED;
  f.kbDownloadedTotal = user->KB_DOWNLOADED;
  f.diskUsageKB = user->m_diskUsageKB;
  // The shared per-period totals are read only when an account rule can need them.
  bool periods = f.enableQuota && f.quotaType >= 3;
  // A limit of type 3 to 5 asks for the period totals even when the quota is off: quotaType 1 with
  // one limit of TYPE 4 still sets periods.
  for (const CTransferLimit& limit : user->GetLimits()) periods = periods || (limit.TYPE >= 3 && limit.TYPE <= 5);
  // The cache is keyed by the account id, so without one the period figures keep their defaults.
  if (periods && user->HasAccountID()) {
    const std::shared_ptr<CQuotaCache> cache = GetQuotaCache();
    const platform::com::Variant id = user->GetAccountID();
    // The same index picks the period in the cache and the slot in the figures, so the two must
    // keep one order.
    for (int p = 0; p < 3; ++p) {
      f.periodFilesUploaded[p] = cache->GetUploadedFiles(id, p);
      f.periodFilesDownloaded[p] = cache->GetDownloadedFiles(id, p);
      f.periodKBUploaded[p] = cache->GetUploadedKB(id, p);
      f.periodKBDownloaded[p] = cache->GetDownloadedKB(id, p);
    }
  }
  return f;
}

bool CFTPProtocol::IsRatioExceeded(uint32_t files, uint32_t kb, std::wstring& reply) {
  return RatioExceeded(GetQuotaFigures(), files, kb, reply);
}

bool CFTPProtocol::IsQuotaExceeded(int32_t direction, uint32_t kb, std::wstring& reply) {
  return QuotaExceeded(GetQuotaFigures(), direction, kb, reply);
}

bool CFTPProtocol::IsLimitExceeded(CTransferLimit limit, uint32_t kb, std::wstring& reply) {
  return LimitExceeded(GetQuotaFigures(), limit, kb, reply);
}

int64_t CFTPProtocol::GetCurrentQuota() { return CurrentQuotaFigure(GetQuotaFigures()); }

std::wstring CFTPProtocol::GetRatioStatus() {
  const CQuotaFigures f = GetQuotaFigures();
  const CRatioFigures r = ComputeRatioFigures(f);
  // A ratio type outside 0 to 3 counts as inactive even when the ratio is enabled. Slots 4, 6, 7
  // and 8 of the trace state then keep what they held before.
  const bool active = f.enableRatio && f.ratioType >= 0 && f.ratioType <= 3;
  m_trace.UpdateState([&](CTraceMessage& state) {
    state.ratio[0] = f.enableRatio;
    state.ratio[1] = f.ratioType;
    state.ratio[2] = r.up;
    state.ratio[3] = r.down;
    state.ratio[5] = f.sessionCredits;
    if (active) {
      state.ratio[4] = r.creditsLeft;
      state.ratio[6] = r.uploads;
      state.ratio[7] = r.downloads;
      state.ratio[8] = r.available;
    }
  });
  return RatioStatusText(f);
}

std::wstring CFTPProtocol::GetQuotaStatus() {
  const CQuotaFigures f = GetQuotaFigures();
  std::wstring line = QuotaStatusText(f);
  // Worked out before the update, so the callback has nothing to do but store numbers.
  const int64_t current = QuotaKindFigure(f, f.quotaType);
  m_trace.UpdateState([&](CTraceMessage& state) {
    state.quota[0] = f.enableQuota;
    state.quota[1] = f.quotaType;
    // An empty status line means there is no quota to show, and slots 2 to 4 stay as they were.
    if (!line.empty()) {
      state.quota[2] = current;
      // What is left may be negative: a maximum of 1000 with 1200 used gives -200.
      state.quota[3] = static_cast<int64_t>(f.maxQuota) - current;
      state.quota[4] = f.maxQuota;
    }
  });
  return line;
}

}  // namespace halyard
