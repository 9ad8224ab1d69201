#include "halyard/accounts/address_match.h"

#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/server/dns_cache.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace halyard {

namespace {

inline wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }

// Whether the literal run (with "?" for any one character) matches the text at `at`.
bool RunMatchesAt(std::wstring_view run, std::wstring_view text, size_t at) {
  for (size_t i = 0; i < run.size(); ++i) {
    const wchar_t m = run[i];
    if (m != L'?' && Fold(m) != Fold(text[at + i])) return false;
  }
  return true;
}

// Decimal number of at most `maxDigits` digits, all of `text`.
bool ParseSmallDecimal(std::wstring_view text, size_t maxDigits, uint32_t& value) {
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  return true;
}

}  // namespace

bool MatchMask(std::wstring_view mask, std::wstring_view text) {
  if (mask.empty() || text.empty()) return false;
  // The mask is a sequence of runs separated by stars. Searched anywhere in the text, stars at
  // either end add nothing, and the runs in between match when each is found, in order, at its
  // leftmost place after the one before: taking the leftmost place never loses a match, so there
  // is nothing to backtrack.
  size_t pos = 0;
  size_t start = 0;
  while (start <= mask.size()) {
    size_t star = mask.find(L'*', start);
    if (star == std::wstring_view::npos) star = mask.size();
    const std::wstring_view run = mask.substr(start, star - start);
    if (!run.empty()) {
      bool found = false;
      for (size_t at = pos; at + run.size() <= text.size(); ++at) {
        if (RunMatchesAt(run, text, at)) {
          pos = at + run.size();
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    start = star + 1;
  }
  return true;
}

bool ParseDottedIPv4(std::wstring_view text, uint32_t& address) {
  uint32_t result = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find(L'.', start);
    if (part == 3) {
      if (dot != std::wstring_view::npos) return false;
      dot = text.size();
    } else if (dot == std::wstring_view::npos) {
      return false;
    }
    uint32_t value = 0;
    if (!ParseSmallDecimal(text.substr(start, dot - start), 3, value) || value > 255) return false;
    result = (result << 8) | value;
    start = dot + 1;
  }
  address = result;
  return true;
}

bool ParseNetworkRule(std::wstring_view mask, uint32_t& network, int& prefixLength) {
  const size_t slash = mask.find(L'/');
  if (slash == std::wstring_view::npos) return false;
  uint32_t length = 0;
  if (!ParseSmallDecimal(mask.substr(slash + 1), 2, length) || length > 32) return false;
  uint32_t base = 0;
  if (!ParseDottedIPv4(mask.substr(0, slash), base)) return false;
  network = base;
  prefixLength = static_cast<int>(length);
  return true;
}

bool NetworkContains(uint32_t network, int prefixLength, uint32_t address) {
  if (prefixLength <= 0) return true;
  if (prefixLength >= 32) return network == address;
  const uint32_t keep = ~uint32_t{0} << (32 - prefixLength);
  return (network & keep) == (address & keep);
}

bool NetworkRuleContains(std::wstring_view rule, std::wstring_view dottedAddress) {
  uint32_t network = 0, address = 0;
  int prefix = 0;
  return ParseNetworkRule(rule, network, prefix) && ParseDottedIPv4(dottedAddress, address) &&
         NetworkContains(network, prefix, address);
}

bool MatchAddressMask(std::wstring_view mask, std::wstring_view dottedAddress, std::wstring_view hostName) {
  return MatchMask(mask, dottedAddress) || (!hostName.empty() && MatchMask(mask, hostName));
}

bool EvaluateAddressRules(const std::map<std::wstring, int32_t>& rules, bool blockUnlisted,
                          std::wstring_view dottedAddress, std::wstring_view hostName) {
  uint32_t address = 0;
  if (ParseDottedIPv4(dottedAddress, address)) {
    for (const auto& [mask, type] : rules) {
      uint32_t network = 0;
      int prefix = 0;
      if (ParseNetworkRule(mask, network, prefix) && NetworkContains(network, prefix, address)) return type == 1;
    }
  }
  for (const auto& [mask, type] : rules)
    if (type != 0 && MatchAddressMask(mask, dottedAddress, hostName)) return true;
  for (const auto& [mask, type] : rules)
    if (type != 1 && MatchAddressMask(mask, dottedAddress, hostName)) return false;
  return blockUnlisted;
}

// ---- the session user's rules ----

bool CFTPUser::IsMatchedAddress(const std::wstring& mask, const std::wstring& text) { return MatchMask(mask, text); }

bool CFTPUser::IsRestrictedAddress(const CSocketAddress& address) {
  if (!ENABLE_IP_RULES) return false;
  {
    // Without rules the answer is the unlisted one: no name is needed.
    CLockResource guard(m_addressRuleLock);
    if (m_addressRules.empty()) return BLOCK_UNLISTED_IPMASKS != 0;
  }
  const std::wstring dotted = address.DottedDecimal();
  // The name is looked up before the rule lock is taken: a slow resolver holds up no one else.
  const std::wstring host = CDNSCache::GetSingleton()->ResolveHostName(dotted);
  CLockResource guard(m_addressRuleLock);
  return EvaluateAddressRules(m_addressRules, BLOCK_UNLISTED_IPMASKS != 0, dotted, host);
}

bool CFTPUser::IsBlockedFile(const std::wstring& fileName) {
  CLockResource guard(m_blockedFileLock);
  for (const std::wstring& mask : m_blockedFileMasks)
    if (MatchMask(mask, fileName)) return true;
  return false;
}

bool CFTPUser::IsFreeFile(const std::wstring& fileName) {
  CLockResource guard(m_freeFileLock);
  for (const std::wstring& mask : m_freeFileMasks)
    if (MatchMask(mask, fileName)) return true;
  return false;
}

}  // namespace halyard
