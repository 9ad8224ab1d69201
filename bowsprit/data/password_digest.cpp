#include "bowsprit/data/password_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "platform/text/text.h"

namespace bowsprit {

std::wstring MakePasswordDigest(const std::wstring& password, int format) {
  const EVP_MD* md = format == kPasswordMD5 ? EVP_md5() : format == kPasswordSHA1 ? EVP_sha1() : nullptr;
  if (!md) return {};
  const std::string bytes = platform::text::ToUtf16Le(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length == 0)
    return {};
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  if (n <= 0) return {};
  std::wstring text(encoded, encoded + n);
  while (!text.empty() && text.back() == L'=') text.pop_back();
  return text;
}

}  // namespace bowsprit
