// Google Benchmark of the library's hot path: hash_block and
// verify_block_buffer per algorithm, hash size and block size, on a small
// image built in memory by the test image builder (section headers excluded
// periodically, as in the images of make bench).
#include <benchmark/benchmark.h>
#include <blake2.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <tuple>

#include "partkit/hash/hash.h"
#include "tests/support/image_builder.h"

namespace {

using partkit_test::Bytes;

struct Fixture {
  partkit_test::ImageSpec shape;
  Bytes image;
  hash_handle *handle = nullptr;
  uint8_t header[PARTKIT_HASH_HEADER_SIZE] = {};
};

// fixture builds (once per configuration) an image of 16 blocks, at least
// 4 MiB.
Fixture &fixture(uint8_t algo, uint16_t hash_size, uint32_t block_size) {
  static std::map<std::tuple<int, int, uint32_t>, std::unique_ptr<Fixture>>
      cache;
  auto key = std::make_tuple(algo, hash_size, block_size);
  auto it = cache.find(key);
  if (it != cache.end()) {
    return *it->second;
  }
  auto f = std::make_unique<Fixture>();
  f->shape.block_size = block_size;
  f->shape.hash_algo = algo;
  f->shape.hash_size = hash_size;
  uint64_t size = 16ull * block_size;
  f->shape.size = size < (4u << 20) ? (4u << 20) : size;
  f->shape.exclusions = {partkit_test::Exclusion{0, 32, 262144, UINT64_MAX}};
  f->image = partkit_test::build_image(f->shape);
  if (hash_handle_from_image(f->image.data(), f->image.size(), &f->handle) !=
      0) {
    abort();
  }
  memcpy(f->header,
         f->image.data() + partkit_test::header_file_offset(f->shape),
         sizeof f->header);
  return *cache.emplace(key, std::move(f)).first->second;
}

void BM_hash_block(benchmark::State &state) {
  Fixture &f = fixture(static_cast<uint8_t>(state.range(0)),
                       static_cast<uint16_t>(state.range(1)),
                       static_cast<uint32_t>(state.range(2)));
  const uint32_t block = f.shape.block_size;
  const uint64_t blocks = f.image.size() / block;
  Bytes buf(block);
  uint8_t out[64];
  uint64_t i = 1;
  for (auto _ : state) {
    // Blocks 1.. are hashed in place; hashing a block again after its
    // exclusions were blanked takes the same work.
    uint64_t index = i++ % blocks;
    benchmark::DoNotOptimize(hash_block(out, f.image.data() + index * block,
                                        f.header, f.handle->info,
                                        f.handle->exclusion_table, index));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}

void BM_verify_block_buffer(benchmark::State &state) {
  Fixture &f = fixture(static_cast<uint8_t>(state.range(0)),
                       static_cast<uint16_t>(state.range(1)),
                       static_cast<uint32_t>(state.range(2)));
  const uint32_t block = f.shape.block_size;
  const uint64_t blocks = f.image.size() / block;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t index = i++ % blocks;
    int r = verify_block_buffer(f.handle, f.header,
                                f.image.data() + index * block, index);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
}

// Arguments: hash_algo, hash_size, block_size.
void configurations(benchmark::internal::Benchmark *b) {
  b->ArgNames({"algo", "hash_size", "block"});
  for (int64_t block : {4096, 65536, 262144, 1048576}) {
    b->Args({1, 32, block});  // SHA-256
  }
  for (int64_t block : {4096, 65536}) {
    b->Args({0, 64, block});  // BLAKE2b-512
    b->Args({0, 32, block});  // BLAKE2b-256
    b->Args({2, 64, block});  // SHA3-512
  }
}

// The fastest BLAKE2b-512 on the machine: libb2 against OpenSSL.
void BM_blake2b512_libb2(benchmark::State &state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t out[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        blake2b(out, data.data(), nullptr, 64, data.size(), 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

void BM_blake2b512_openssl(benchmark::State &state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  uint8_t out[64];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

BENCHMARK(BM_blake2b512_libb2)->Arg(4096)->Arg(65536);
BENCHMARK(BM_blake2b512_openssl)->Arg(4096)->Arg(65536);
BENCHMARK(BM_hash_block)->Apply(configurations);
BENCHMARK(BM_verify_block_buffer)->Apply(configurations);

}  // namespace

BENCHMARK_MAIN();
