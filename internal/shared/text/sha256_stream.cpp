/*
 * Hashes data piece by piece with an OpenSSL digest context held in State. The constructor and
 * FinishHex both leave the context initialised, so Update may follow either. A failing digest call
 * aborts the process instead of returning an error.
 */
#include "internal/shared/text/sha256_stream.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "internal/shared/text/ids.h"

namespace vl {
namespace {

[[noreturn]] void fatal() {
  std::fputs("fatal: SHA-256 failed\n", stderr);
  std::abort();
}

}  // namespace

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : s_(new State) {
  s_->ctx = EVP_MD_CTX_new();
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) fatal();
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(s_->ctx);
  delete s_;
}

void Sha256Stream::Update(std::string_view data) {
  if (EVP_DigestUpdate(s_->ctx, data.data(), data.size()) != 1) fatal();
}

std::string Sha256Stream::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the digest; the second call readies the context for the next input.
  if (EVP_DigestFinal_ex(s_->ctx, md, &len) != 1 ||
      EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1)
    fatal();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace vl
