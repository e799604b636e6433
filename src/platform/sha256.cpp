#include "platform/sha256.hpp"

#include <openssl/sha.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/dynlib.hpp"

namespace pelk::platform {
namespace {

// The digest library is loaded on the first digest: most runs never make one,
// and start-up would otherwise pay for relocating all of it. The plain SHA-256
// entry points are used rather than the provider-based ones: those read the
// system's OpenSSL configuration on first use, which costs start-up several
// milliseconds for nothing a digest needs (TLS, which does need it, loads it
// for itself).
struct Digest {
  int (*init)(SHA256_CTX*) = nullptr;
  int (*update)(SHA256_CTX*, const void*, std::size_t) = nullptr;
  int (*final)(unsigned char*, SHA256_CTX*) = nullptr;
};

const Digest& Crypto() {
  static const Digest kDigest = [] {
    static const SharedLibrary kLib("libcrypto.so.3");
    Digest d;
    d.init = reinterpret_cast<decltype(d.init)>(kLib.Symbol("SHA256_Init"));
    d.update = reinterpret_cast<decltype(d.update)>(kLib.Symbol("SHA256_Update"));
    d.final = reinterpret_cast<decltype(d.final)>(kLib.Symbol("SHA256_Final"));
    if (d.init == nullptr || d.update == nullptr || d.final == nullptr) {
      // A package dependency: a system without it is broken, not a case to handle.
      std::fprintf(stderr, "pelk: libcrypto.so.3: %s\n", kLib.ok() ? "no SHA-256 entry point" : kLib.error().c_str());
      std::abort();
    }
    return d;
  }();
  return kDigest;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  const Digest& crypto = Crypto();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  if (crypto.init(&context) != 1 || crypto.update(&context, bytes.data(), bytes.size()) != 1 ||
      crypto.final(digest, &context) != 1) {
    std::abort();  // SHA-256 is built into libcrypto
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * SHA256_DIGEST_LENGTH);
  for (unsigned int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace pelk::platform
