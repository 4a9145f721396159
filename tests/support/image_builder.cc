/*
 * Builds test images that carry a hash header, an exclusion table and a hash table with one hash
 * per block, and computes on its own the hashes and signed bytes that a verifier should arrive at.
 * Payload positions map to file offsets as if each 262144-byte section began with 32 bytes outside
 * the payload. build_image fills the image with seeded random bytes, writes the header and the
 * exclusion table, then calls rehash, which first stores a zeroed table and then the computed
 * hashes. table_exclusions and hash_table_pos depend on each other, and the table position is
 * settled by repeating until the exclusion count stops growing. signed_data, sign_with_key_file
 * and set_signature_field then produce a signature over the exclusion table and hash table and
 * store it.
 */
#include "tests/support/image_builder.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace partkit_test {
namespace {

constexpr uint64_t kSection = 262144;
constexpr uint64_t kPayload = 262112;

// at() is used, so a write past the end of the image throws out_of_range instead of running over
// memory.
void put_le(Bytes &b, uint64_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) {
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint64_t get_le(const Bytes &b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) {
    v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
  }
  return v;
}

// Each entry takes 24 bytes, little-endian: start (8), length (4), period (4) and end (8).
Bytes exclusion_bytes(const std::vector<Exclusion> &exclusions) {
  Bytes out(exclusions.size() * 24);
  for (size_t i = 0; i < exclusions.size(); i++) {
    put_le(out, i * 24, exclusions[i].start, 8);
    put_le(out, i * 24 + 8, exclusions[i].length, 4);
    put_le(out, i * 24 + 12, exclusions[i].period, 4);
    put_le(out, i * 24 + 16, exclusions[i].end, 8);
  }
  return out;
}

// The zeroing is clipped at the end of the block.
void zero_in_block(Bytes &block, uint64_t from, uint64_t length) {
  for (uint64_t k = 0; k < length && from + k < block.size(); k++) {
    block[from + k] = 0;
  }
}

}  // namespace

// For example, p = 0 maps to 32 and p = 262111 maps to 262143, while p = 262112, the first payload
// byte of section 1, maps to 262144 + 32 = 262176.
uint64_t payload_to_file(uint64_t p) { return p + 32 * (p / kPayload + 1); }

void write_payload(Bytes &image, uint64_t pos, const Bytes &data) {
  for (uint64_t i = 0; i < data.size(); i++) {
    image.at(payload_to_file(pos + i)) = data[i];
  }
}

Bytes read_payload(const Bytes &image, uint64_t pos, uint64_t n) {
  Bytes out(n);
  for (uint64_t i = 0; i < n; i++) {
    out[i] = image.at(payload_to_file(pos + i));
  }
  return out;
}

// algo 0 is unkeyed BLAKE2b with a hash_size-byte output, 1 is SHA-256 and any other value is
// SHA3-512. The OpenSSL digests are trimmed to their actual length.
Bytes reference_hash(uint8_t algo, uint16_t hash_size, const Bytes &data) {
  if (algo == 0) {
    Bytes out(hash_size);
    if (blake2b(out.data(), data.data(), nullptr, hash_size, data.size(), 0) !=
        0) {
      throw std::runtime_error("blake2b failed");
    }
    return out;
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len,
             algo == 1 ? EVP_sha256() : EVP_sha3_512(), nullptr);
  out.resize(len);
  return out;
}

void reference_prepare(Bytes &block, uint64_t index,
                       const std::vector<Exclusion> &exclusions) {
  // s and e bound block index in file offsets. The block's own size serves as the block size.
  const uint64_t s = index * block.size();
  const uint64_t e = s + block.size();
  for (const Exclusion &x : exclusions) {
    // An exclusion whose start lies inside the block zeros length bytes from there. Otherwise a
    // periodic exclusion whose end isn't before s zeros its repetitions.
    if (s <= x.start && x.start < e) {
      zero_in_block(block, x.start - s, x.length);
    } else if (x.period != 0 && x.end >= s) {
      // q is the start shifted by the period multiple at or below s. For example, with start 4,
      // period 100, length 60 and s = 250, q = 204, and since 204 < 250 < 264 the first 14 bytes
      // of the block are zeroed.
      uint64_t q = x.start + (s - s % x.period);
      if (q < s && s < q + x.length) {
        zero_in_block(block, 0, q + x.length - s);
      }
      // Zeros each repetition that begins inside the block, stepping one period at a time up to e.
      for (uint64_t v = q; v < e; v += x.period) {
        if (v >= s) {
          zero_in_block(block, v - s, x.length);
        }
      }
    }
  }
  // When the 32-bit fields at offsets 12 and 18 are equal, the one at 18 is replaced by the block
  // index. build_image plants such an equal pair in numbered sections. A block needs at least 22
  // bytes for this.
  if (block.size() >= 22 && get_le(block, 12, 4) == get_le(block, 18, 4)) {
    put_le(block, 18, static_cast<uint32_t>(index), 4);
  }
}

// The header sits 32 bytes after hash_header_pos in the file.
uint64_t header_file_offset(const ImageSpec &shape) {
  return shape.hash_header_pos + 32u;
}
uint32_t exclusion_table_pos(const ImageSpec &shape) {
  return shape.hash_header_pos + shape.exclusion_table_offset;
}
uint32_t hash_table_pos(const ImageSpec &shape) {
  if (shape.hash_table_pos) {
    return *shape.hash_table_pos;
  }
  // The table's own exclusion entries depend on where it lies: settle the
  // position by trying until the exclusion table fits in front of it.
  uint32_t entries = static_cast<uint32_t>(shape.exclusions.size());
  // For example, with 2 user exclusions, the table is first tried just after 2 entries. If the own
  // exclusions bring the total to 4, the next try leaves room for 4 entries, 48 bytes further on.
  // The loop stops once the count no longer grows, and it can grow when moving the table makes its
  // range cross a block boundary.
  for (;;) {
    ImageSpec trial = shape;
    trial.hash_table_pos = exclusion_table_pos(shape) + entries * 24;
    uint32_t needed = static_cast<uint32_t>(table_exclusions(trial).size());
    if (needed <= entries) {
      return *trial.hash_table_pos;
    }
    entries = needed;
  }
}
uint64_t hash_count(const ImageSpec &shape) {
  // The default is one hash per block, rounded up: a size of 1000 with 256-byte blocks gives 4.
  return shape.hash_count.value_or((shape.size + shape.block_size - 1) /
                                  shape.block_size);
}

std::vector<Exclusion> table_exclusions(const ImageSpec &shape) {
  std::vector<Exclusion> all;
  if (shape.own_exclusions) {
    // A single range acts only in the block that holds its start, so a
    // range that crosses blocks is stored as one entry per block.
    auto exclude = [&](uint64_t first, uint64_t end) {
      while (first < end) {
        // block_end is the first block boundary above first. With 4096-byte blocks, first 4000 and
        // end 4200, the entries are {4000, 96} and {4096, 104}.
        uint64_t block_end = (first / shape.block_size + 1) * shape.block_size;
        uint64_t stop = end < block_end ? end : block_end;
        all.push_back({first, static_cast<uint32_t>(stop - first), 0, 0});
        first = stop;
      }
    };
    // Excludes the 512-byte signature field, the same bytes that set_signature_field writes.
    exclude(header_file_offset(shape) + 8, header_file_offset(shape) + 520);
    uint64_t n = hash_count(shape) * shape.hash_size;
    if (n > 0) {
      // The range runs in file offsets from the table's first byte to its last, so any 32-byte
      // section gaps inside it are excluded as well.
      exclude(payload_to_file(hash_table_pos(shape)),
              payload_to_file(hash_table_pos(shape) + n - 1) + 1);
    }
  }
  // User exclusions follow the own ones, so their order in the stored table matches what
  // table_exclusions returns everywhere else.
  all.insert(all.end(), shape.exclusions.begin(), shape.exclusions.end());
  return all;
}

Bytes build_image(const ImageSpec &shape) {
  Bytes image(shape.size);
  // The same seed always gives the same image bytes.
  std::mt19937 rng(shape.seed);
  for (auto &b : image) {
    b = static_cast<uint8_t>(rng());
  }
  for (uint64_t k = 0; k * kSection < shape.size; k++) {
    uint64_t at = k * kSection;
    if (shape.numbered_sections && at + 32 <= shape.size) {
      put_le(image, at + 12, 0x5EC7104Eu, 4);
      put_le(image, at + 18, 0x5EC7104Eu, 4);
    }
  }
  const uint64_t h = header_file_offset(shape);
  // hash_header_pos is stored in 2 bytes at 0x22, so only its low 16 bits survive there.
  put_le(image, 0x22, shape.hash_header_pos, 2);
  const char magic[] = "chksum";
  std::memcpy(&image.at(h), magic, 6);
  image.at(h + 6) = 0;
  image.at(h + 7) = 0;
  // The signature field starts zeroed, so an unsigned image carries zeros in it.
  std::memset(&image.at(h + 8), 0, 512);
  put_le(image, h + 0x208, hash_count(shape), 8);
  image.at(h + 0x210) = 0;
  image.at(h + 0x211) = shape.hash_algo;
  put_le(image, h + 0x212, shape.hash_size, 2);
  put_le(image, h + 0x214, shape.block_size, 4);
  const std::vector<Exclusion> exclusions = table_exclusions(shape);
  // The entry count comes from the full list, own exclusions included, and the entry size is 24.
  put_le(image, h + 0x220, exclusions.size(), 2);
  put_le(image, h + 0x222, 24, 2);
  put_le(image, h + 0x224, hash_table_pos(shape), 4);
  put_le(image, h + 0x228, shape.exclusion_table_offset, 4);
  write_payload(image, exclusion_table_pos(shape), exclusion_bytes(exclusions));
  // The hashes are computed last, so they cover the finished header and exclusion table.
  rehash(image, shape);
  return image;
}

void rehash(Bytes &image, const ImageSpec &shape) {
  const uint64_t count = hash_count(shape);
  const std::vector<Exclusion> exclusions = table_exclusions(shape);
  // Without its own exclusions the table is content of the block that holds
  // it: that block is hashed over a zeroed table and will not verify.
  Bytes table(count * shape.hash_size);
  write_payload(image, hash_table_pos(shape), table);
  Bytes buffer(shape.block_size);
  // Each block is copied into one reused buffer, prepared the way a verifier would prepare it, and
  // then hashed.
  for (uint64_t i = 0; i < count; i++) {
    uint64_t from = i * shape.block_size;
    for (uint64_t k = 0; k < shape.block_size && from + k < image.size(); k++) {
      buffer[k] = image[from + k];
    }
    reference_prepare(buffer, i, exclusions);
    Bytes hash = reference_hash(shape.hash_algo, shape.hash_size, buffer);
    // resize trims a longer digest to hash_size, or pads a shorter one with zeros, before it is
    // copied into the table.
    hash.resize(shape.hash_size);
    std::memcpy(&table[i * shape.hash_size], hash.data(), shape.hash_size);
  }
  // The table is stored only after every block has been hashed against the zeroed copy stored
  // above.
  write_payload(image, hash_table_pos(shape), table);
}

Bytes signed_data(const Bytes &image, const ImageSpec &shape) {
  // Both tables are read back from the image, so edits made after build_image are part of the
  // signed bytes.
  Bytes out = read_payload(image, exclusion_table_pos(shape),
                           table_exclusions(shape).size() * 24);
  Bytes table = read_payload(image, hash_table_pos(shape),
                             hash_count(shape) * shape.hash_size);
  out.insert(out.end(), table.begin(), table.end());
  return out;
}

void set_signature_field(Bytes &image, const ImageSpec &shape,
                         const Bytes &sig) {
  // At most 512 bytes are copied, the size of the field.
  std::memcpy(&image.at(header_file_offset(shape) + 8), sig.data(),
              sig.size() < 512 ? sig.size() : 512);
}

// Signs with SHA-256 using the PEM private key. The first EVP_DigestSign call only sizes the
// signature, and the size is trimmed again after the second, since it can come out shorter. The
// result is false when the signature exceeds the 512-byte field.
bool sign_with_key_file(const char *key_path, const Bytes &data, Bytes *sig) {
  FILE *f = fopen(key_path, "r");
  if (f == nullptr) {
    perror(key_path);
    return false;
  }
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (key == nullptr) {
    fprintf(stderr, "%s: no private key\n", key_path);
    return false;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig->resize(len);
    ok = EVP_DigestSign(ctx, sig->data(), &len, data.data(), data.size()) == 1;
    sig->resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok && len <= 512;
}

// Each byte becomes two lowercase hex digits, high nibble first.
std::string to_hex(const Bytes &data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes from_hex(const std::string &hex) {
  Bytes out;
  // Reads two digits at a time, so a trailing odd digit is ignored. std::stoi throws on a pair it
  // can't parse.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace partkit_test
