/*
 * Makes the stored digest text, letting only formats 1 and 2 through to the shared account code.
 */
#include "bowsprit/data/password_digest.h"

#include "keelson/accounts/account_rows.h"

namespace bowsprit {

std::wstring MakePasswordDigest(const std::wstring& password, int format) {
  if (format != kPasswordMD5 && format != kPasswordSHA1) return {};
  return keelson::accounts::StoredPasswordForm(password, format);
}

}  // namespace bowsprit
