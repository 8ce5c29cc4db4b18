/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as hex text. The class keeps one
 * digest context, made ready in the constructor, fed by update() and closed by finish_hex().
 * sha256_file() drives that class over 64 KiB reads, while sha256_hex() digests bytes already in
 * memory in one call. A failing OpenSSL call throws, whereas a failing file operation comes back
 * as an Error.
 */
#include "runtime/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "runtime/unique_fd.hpp"

namespace tessaro {
namespace {

// OpenSSL's digest calls fail only when it cannot allocate; that is the same
// condition as any other allocation failure of ours.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

// High half of each byte first: 0x3A becomes "3a".
std::string to_hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(n) * 2, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Error read_error(const std::filesystem::path& path, int err) {
  return Error{err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
               {},
               fmt::format("{}: {}", path.string(), std::strerror(err))};
}

}  // namespace

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  if (!ctx_->md) throw std::bad_alloc();
  check(EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr));
}

// Defined here because deleting a Context needs its full type, which the header only declares.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { check(EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size())); }

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  // `n` receives the real digest length, 32, so just that part of the larger buffer becomes the 64
  // characters.
  check(EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &n));
  // A finished context accepts no more data until it is initialised again.
  check(EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr));
  return to_hex(digest.data(), n);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr));
  return to_hex(digest.data(), n);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return read_error(path, errno);
  Sha256 hash;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    // A read may fill less than the buffer; bytes past `n` are left over from earlier rounds.
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.finish_hex();
}

}  // namespace tessaro
