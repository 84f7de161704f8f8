#pragma once
// SHA-256 over a stream of chunks (OpenSSL EVP), giving the lower-case hex digest.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vemora {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // 64 lower-case hex digits; the hasher is spent afterwards.
  std::string hexDigest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Hash texts compare in one form: surrounding white space removed, lower case.
std::string normalizeHashText(std::string_view hash);

}  // namespace vemora
