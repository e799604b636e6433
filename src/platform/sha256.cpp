#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/dynlib.hpp"

namespace pelk::platform {
namespace {

// The digest library is loaded on the first digest: most runs never make one,
// and start-up would otherwise pay for relocating all of it.
struct Digest {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
};

const Digest& Crypto() {
  static const Digest kDigest = [] {
    static const SharedLibrary kLib("libcrypto.so.3");
    Digest d;
    d.digest = reinterpret_cast<decltype(&EVP_Digest)>(kLib.Symbol("EVP_Digest"));
    d.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(kLib.Symbol("EVP_sha256"));
    if (d.digest == nullptr || d.sha256 == nullptr) {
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (crypto.digest(bytes.data(), bytes.size(), digest, &size, crypto.sha256(), nullptr) != 1 || size != 32) {
    std::abort();  // SHA-256 is built into libcrypto
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace pelk::platform
