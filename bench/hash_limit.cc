// hash_limit FILE BLOCK_SIZE ALGO HASH_SIZE [RUNS]
//
// The limit a block verifier can reach on this machine: hashes the blocks of
// FILE, held in memory (mapped and faulted in before timing), one block at a
// time with each library implementation of the algorithm that can produce
// the hash (OpenSSL's digest with a reused context, libb2's one-shot
// blake2b), and prints one line per implementation, "IMPL MB/s CPU-MB/s":
// medians of RUNS passes by wall time and by the process's CPU time.
#include <blake2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Impl {
  std::string name;
  const EVP_MD *md;  // null: libb2
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: hash_limit FILE BLOCK_SIZE ALGO HASH_SIZE [RUNS]\n");
    return 2;
  }
  const size_t block = strtoul(argv[2], nullptr, 0);
  const int algo = atoi(argv[3]);
  const size_t hash_size = strtoul(argv[4], nullptr, 0);
  const int runs = argc > 5 ? atoi(argv[5]) : 3;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || block == 0) {
    perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  const uint8_t *data = static_cast<const uint8_t *>(map);

  std::vector<Impl> impls;
  if (algo == 0) {
    impls.push_back({"libb2", nullptr});
    if (hash_size == 64) {
      impls.push_back({"openssl", EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr)});
    }
  } else if (algo == 1) {
    impls.push_back({"openssl", EVP_MD_fetch(nullptr, "SHA256", nullptr)});
  } else {
    impls.push_back({"openssl", EVP_MD_fetch(nullptr, "SHA3-512", nullptr)});
  }

  uint8_t out[EVP_MAX_MD_SIZE];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (const Impl &impl : impls) {
    std::vector<double> rates, cpu_rates;
    for (int r = 0; r < runs; r++) {
      double t0 = now(CLOCK_MONOTONIC);
      double c0 = now(CLOCK_PROCESS_CPUTIME_ID);
      for (size_t off = 0; off + block <= size; off += block) {
        if (impl.md == nullptr) {
          blake2b(out, data + off, nullptr, hash_size, block, 0);
        } else {
          unsigned len = 0;
          EVP_DigestInit_ex(ctx, impl.md, nullptr);
          EVP_DigestUpdate(ctx, data + off, block);
          EVP_DigestFinal_ex(ctx, out, &len);
        }
      }
      double t = now(CLOCK_MONOTONIC) - t0;
      double c = now(CLOCK_PROCESS_CPUTIME_ID) - c0;
      const double bytes = static_cast<double>(size / block * block);
      rates.push_back(bytes / t / 1e6);
      cpu_rates.push_back(bytes / c / 1e6);
    }
    const double wall_rate = median(rates), cpu_rate = median(cpu_rates);
    printf("%s %.1f %.1f\n", impl.name.c_str(), wall_rate, cpu_rate);
  }
  EVP_MD_CTX_free(ctx);
  munmap(map, size);
  close(fd);
  return 0;
}
