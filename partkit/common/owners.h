// RAII owners for what the library acquires: heap buffers from malloc,
// OpenSSL objects, descriptors, stdio streams and memory mappings.  Build a
// result in owners and release() it to the caller at the end; every early
// return then cleans up by itself.
#ifndef PARTKIT_COMMON_OWNERS_H_
#define PARTKIT_COMMON_OWNERS_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace partkit {

// Buffers handed to C callers come from malloc and are released with free().
struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

template <typename T>
struct Deleter;
template <>
struct Deleter<EVP_PKEY> {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
template <>
struct Deleter<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
template <>
struct Deleter<EVP_PKEY_CTX> {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
template <>
struct Deleter<BIO> {
  void operator()(BIO *p) const { BIO_free(p); }
};
template <>
struct Deleter<EVP_MD> {
  void operator()(EVP_MD *p) const { EVP_MD_free(p); }
};
template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// Owns a file descriptor; -1 means none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd &&o) noexcept : fd_(o.release()) {}
  ScopedFd &operator=(ScopedFd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ScopedFd(const ScopedFd &) = delete;
  ScopedFd &operator=(const ScopedFd &) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now; returns close()'s result (0 when there was none).
  int reset(int fd = -1) {
    int r = 0;
    if (fd_ >= 0) {
      r = close(fd_);
    }
    fd_ = fd;
    return r;
  }

 private:
  int fd_ = -1;
};

// Owns a stdio stream.
struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

// Owns a memory mapping.
class ScopedMap {
 public:
  ScopedMap() = default;
  ScopedMap(void *addr, size_t len) : addr_(addr), len_(len) {}
  ScopedMap(ScopedMap &&o) noexcept
      : addr_(std::exchange(o.addr_, MAP_FAILED)), len_(o.len_) {}
  ScopedMap &operator=(ScopedMap &&o) noexcept {
    reset();
    addr_ = std::exchange(o.addr_, MAP_FAILED);
    len_ = o.len_;
    return *this;
  }
  ScopedMap(const ScopedMap &) = delete;
  ScopedMap &operator=(const ScopedMap &) = delete;
  ~ScopedMap() { reset(); }

  // Maps len bytes of fd at offset 0; check valid() afterwards.
  static ScopedMap map(int fd, size_t len, int prot, int flags) {
    return ScopedMap(mmap(nullptr, len, prot, flags, fd, 0), len);
  }

  bool valid() const { return addr_ != MAP_FAILED; }
  uint8_t *data() const { return static_cast<uint8_t *>(addr_); }
  size_t size() const { return len_; }
  void reset() {
    if (addr_ != MAP_FAILED) {
      munmap(addr_, len_);
      addr_ = MAP_FAILED;
    }
  }

 private:
  void *addr_ = MAP_FAILED;
  size_t len_ = 0;
};

}  // namespace partkit

#endif  // PARTKIT_COMMON_OWNERS_H_
