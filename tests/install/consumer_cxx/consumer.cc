// A C++ program outside the partkit tree, built against an installed copy of
// the library: it loads IMAGE into memory, checks every block there and the
// signature with the PEM public key in KEYFILE, turns a list of sections into
// fragments and takes a CRC-32.  It prints one line of results on standard
// output.
#include <partkit/device/device.h>
#include <partkit/directory/directory.h>
#include <partkit/hash/hash.h>
#include <partkit/signature/signature.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct HashHandleDeleter {
  void operator()(hash_handle *h) const { free_hash_handle(h); }
};
struct VerifyHandleDeleter {
  void operator()(verify_handle *h) const { free_verify_handle(h); }
};
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: consumer_cxx IMAGE KEYFILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  hash_handle *raw = nullptr;
  if (hash_handle_from_image(image.data(), image.size(), &raw) != 0) {
    return 3;
  }
  std::unique_ptr<hash_handle, HashHandleDeleter> handle(raw);
  const int64_t at = find_hash_header(image.data(), image.size());
  if (at < 0) {
    return 3;
  }
  const uint8_t *header = image.data() + at;
  const uint64_t count = hash_handle_hash_count(handle.get());
  const uint64_t block_size = hash_handle_block_size(handle.get());
  uint64_t failed = 0;
  for (uint64_t i = 0; i < count; i++) {
    // The last block may be short: hand over a zero-padded copy.
    std::vector<uint8_t> block(block_size, 0);
    for (uint64_t j = 0; j < block_size && i * block_size + j < image.size();
         j++) {
      block[j] = image[i * block_size + j];
    }
    if (verify_block_buffer(handle.get(), header, block.data(), i) != 0) {
      failed++;
    }
  }

  int signature = -2;
  if (FILE *key_file = std::fopen(argv[2], "r")) {
    std::unique_ptr<verify_handle, VerifyHandleDeleter> key(
        verify_handle_from_pem_file(key_file));
    if (key) {
      signature = verify_signature(handle.get(), key.get());
    }
  }

  const int32_t sections[] = {4, 5, 6, 9, 10, 2};
  fragment runs[8];
  const int n = sections_to_fragments(sections, 6, runs, 8);
  // The CRC-32 check value of "123456789".
  pdir_crc32(nullptr, 0);
  const uint32_t crc = pdir_crc32("123456789", 9);
  std::unique_ptr<char, FreeDeleter> hex(bytes_to_hex(&crc, sizeof crc));

  std::cout << "blocks " << count << " failed " << failed << " signature "
            << signature << " fragments " << n;
  for (int i = 0; i < n; i++) {
    std::cout << ' ' << runs[i].first_section << '+' << runs[i].section_count;
  }
  std::cout << " crc " << (hex ? hex.get() : "(null)") << '\n';
  return 0;
}
