/*
 * Feeds chunks into one OpenSSL digest context that the constructor starts and hexDigest closes,
 * so all updates must come before that call.
 */
#include "distribution/sha256_hasher.h"

#include <openssl/evp.h>

#include "core/text.h"

namespace vemora {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF becomes "af", and the 32 bytes of a SHA-256 give 64 digits.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string normalizeHashText(std::string_view hash) { return toLowerASCII(trimSpace(hash)); }

}  // namespace vemora
