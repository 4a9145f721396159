/*
 * partkit hash: the hash header of a sectioned image, the hash handle loaded
 * from it, block hashing and verification, images held in memory and the
 * signature field.
 *
 * An image is laid out in sections of 262144 bytes; the first 32 bytes of
 * each section are its section header and the rest its payload.  Payload
 * position p lies at file position p + 32 * (p / 262112 + 1).  The u16 at
 * file offset 0x22 is hash_header_pos, the payload position of the 560-byte
 * hash header (magic "chksum"), which lies inside section 0.
 *
 * Ownership: every pointer an operation returns belongs to the caller.  A
 * hash_handle is released with free_hash_handle(); every other buffer (the
 * header copy, tables, the signature, a hash_header_info) with free().
 * Functions print their failures on standard error as documented.
 */
#ifndef PARTKIT_HASH_HASH_H_
#define PARTKIT_HASH_HASH_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARTKIT_SECTION_SIZE 262144u     /* 0x40000 */
#define PARTKIT_SECTION_HEADER_SIZE 32u
#define PARTKIT_SECTION_PAYLOAD_SIZE 262112u /* 0x3ffe0 */
#define PARTKIT_HASH_HEADER_SIZE 560u
#define PARTKIT_SIGNATURE_SIZE 512u
#define PARTKIT_EXCLUSION_SIZE 24u
/* Block bytes 12..15 and 18..21 carry the block number, so a block has at
 * least this many bytes. */
#define PARTKIT_MIN_BLOCK_SIZE 22u

/* Offsets of the fields inside the 560-byte hash header. */
#define PARTKIT_HDR_MAGIC 0x000u
#define PARTKIT_HDR_SIGNATURE 0x008u
#define PARTKIT_HDR_HASH_COUNT 0x208u
#define PARTKIT_HDR_HASH_ALGO 0x211u
#define PARTKIT_HDR_HASH_SIZE 0x212u
#define PARTKIT_HDR_BLOCK_SIZE 0x214u
#define PARTKIT_HDR_EXCLUSION_COUNT 0x220u
#define PARTKIT_HDR_EXCLUSION_SIZE 0x222u
#define PARTKIT_HDR_HASH_TABLE_POS 0x224u
#define PARTKIT_HDR_EXCLUSION_TABLE_OFFSET 0x228u

/* vesk_hash_algo: the hash_algo byte of the header. */
typedef enum vesk_hash_algo {
  VESK_HASH_BLAKE2B = 0,  /* BLAKE2b with hash_size output bytes (1..64) */
  VESK_HASH_SHA256 = 1,   /* SHA-256, 32 bytes; the only one for signatures */
  VESK_HASH_SHA3_512 = 2, /* SHA3-512, 64 bytes */
} vesk_hash_algo;

/* hash_exclusion is one 24-byte entry of the exclusion table, decoded.  The
 * table itself is kept as the bytes read from the image, since those bytes
 * are signed; hash_exclusion_at() decodes entry i. */
typedef struct hash_exclusion {
  uint64_t start;  /* file position of the first excluded byte */
  uint32_t length; /* excluded bytes per occurrence */
  uint32_t period; /* distance between occurrences; 0 for a single range */
  uint64_t end;    /* limit of a periodic exclusion, compared with a block's
                      first file position */
} hash_exclusion;

/* hash_header_info is the in-memory summary of a hash header. */
typedef struct hash_header_info {
  uint64_t hash_count;
  uint32_t block_size;
  uint16_t exclusion_count;
  uint16_t exclusion_size;
  uint32_t hash_table_pos;
  uint32_t exclusion_table_pos; /* hash_header_pos + exclusion_table_offset,
                                   modulo 2^32 */
  uint16_t hash_size;
} hash_header_info;

/* hash_handle owns six heap buffers, each released by free_hash_handle(). */
typedef struct hash_handle {
  hash_header_info *info;
  uint8_t *exclusion_table; /* exclusion_count * exclusion_size bytes */
  uint8_t *hash_table;      /* hash_count * hash_size bytes */
  uint8_t *digest_buf;      /* hash_size bytes of scratch space */
  uint8_t *block_buf;       /* block_size bytes of scratch space */
  uint8_t *signature;       /* the header's 512-byte signature field */
} hash_handle;

/* hash_exclusion_at decodes entry |i| of the exclusion table |table|.  The
 * caller keeps |i| below the number of 24-byte entries the table holds. */
hash_exclusion hash_exclusion_at(const uint8_t *table, size_t i);

/* find_hash_header returns the offset of the hash header from |buf|, which
 * holds the first |len| bytes of an image: hash_header_pos + 32.  Returns -12
 * when |len| < hash_header_pos + 592 (or |len| < 36), -22 when the six bytes
 * there are not "chksum". */
int64_t find_hash_header(const uint8_t *buf, size_t len);

/* find_hash_header_in_file is find_hash_header over the first section of
 * |file| (the whole file when shorter), read through a private read-only
 * mapping.  Returns -1 when the file cannot be mapped. */
int64_t find_hash_header_in_file(FILE *file);

/* read_hash_header_info reads the header summary of |file|.  Returns a new
 * hash_header_info (release with free()) or NULL.  Leaves the file position
 * after the header. */
hash_header_info *read_hash_header_info(FILE *file);

/* copy_exclusion_table gathers |count| * |size| bytes stored from payload
 * position |pos| of the |len| bytes at |map|, skipping section headers.
 * Returns a new zero-filled buffer holding them (non-NULL for an empty
 * table), or NULL when the table does not fit in |len|, begins at payload
 * position 262112 or beyond, or cannot be allocated.  Release with free(). */
uint8_t *copy_exclusion_table(const uint8_t *map, size_t len, uint16_t count,
                              uint16_t size, uint32_t pos);

/* copy_hash_table gathers |count| * |hash_size| bytes stored from payload
 * position |pos|, as copy_exclusion_table does. */
uint8_t *copy_hash_table(const uint8_t *map, size_t len, uint64_t count,
                         uint32_t pos, uint16_t hash_size);

/* load_exclusion_table returns the exclusion table of |file|, which must end
 * within section 0, or NULL.  Release with free(). */
uint8_t *load_exclusion_table(FILE *file, const hash_header_info *info);

/* load_hash_table returns the hash table of |file|, gathered from a mapping
 * of the whole file, or NULL.  Release with free(). */
uint8_t *load_hash_table(FILE *file, const hash_header_info *info);

/* read_signature returns a new 512-byte copy of the header's signature field,
 * or NULL.  Prints "Failed to read signature from file: \n" when fewer than
 * 512 bytes can be read.  Release with free(). */
uint8_t *read_signature(FILE *file);

/* new_hash_handle loads the hash handle of the open |file|.  Returns NULL
 * when the header is missing, a table does not fit the file, or the header
 * cannot describe blocks that are checked safely: exclusion_size other than
 * 24, block_size below 22, hash_size 0, or blocks that begin past the end of
 * the file.  Release with free_hash_handle(). */
hash_handle *new_hash_handle(FILE *file);

/* open_hash_handle opens |path| for reading, loads its hash handle with
 * new_hash_handle() and closes the file.  Returns NULL on any failure. */
hash_handle *open_hash_handle(const char *path);

/* free_hash_handle releases the six members of |handle| in member order, then
 * the handle.  NULL, and NULL members, are ignored. */
void free_hash_handle(hash_handle *handle);

uint64_t hash_info_hash_count(const hash_header_info *info);
uint32_t hash_info_block_size(const hash_header_info *info);
uint16_t hash_info_hash_size(const hash_header_info *info);
uint64_t hash_handle_hash_count(const hash_handle *handle);
uint32_t hash_handle_block_size(const hash_handle *handle);

/* read_block reads block |index| (|len| bytes at file position index * len)
 * of |file| into |buf|.  Returns the number of bytes read, fewer at the end
 * of the file (the rest of |buf| keeps what it held), or a negative value with
 * errno set when the read fails.  The file position is restored. */
int64_t read_block(uint8_t *buf, size_t len, uint64_t index, FILE *file);

/* get_hash_header returns a new 560-byte copy of the hash header taken from
 * block 0 of |file| (read into the handle's block_buf), or NULL with a
 * message on standard error.  Release with free(). */
uint8_t *get_hash_header(hash_handle *handle, FILE *file);

/* hash_block hashes block |index| held in |block| (block_size bytes, changed
 * in place: exclusions zeroed, block number written) into |out| (hash_size
 * bytes) with the algorithm named by the hash_algo byte of the 560-byte
 * |header|.  Returns 0, or a hashing error code 1, 3..9 after printing its
 * message on standard error. */
int hash_block(uint8_t *out, uint8_t *block, const uint8_t *header,
               const hash_header_info *info, const uint8_t *exclusion_table,
               uint64_t index);

/* compare_block_hash compares hash_size bytes of |digest| with entry |index|
 * of |hash_table| in constant time.  Returns 0 when equal, else -1.  The
 * caller keeps |index| below hash_count. */
int compare_block_hash(const uint8_t *digest, const uint8_t *hash_table,
                       const hash_header_info *info, uint64_t index);

/* verify_block_data hashes |block| into |digest| and compares it with entry
 * |index| of |hash_table|.  Returns 0 (match), -1 (mismatch) or 1 (the hash
 * was not computed, with a message on standard error). */
int verify_block_data(const uint8_t *header, uint8_t *block, uint8_t *digest,
                      const hash_header_info *info,
                      const uint8_t *exclusion_table,
                      const uint8_t *hash_table, uint64_t index);

/* verify_block reads block |index| of |file| into the handle's block_buf and
 * verifies it.  A failed read prints "Failed to read block %zu from file:
 * %s\n" and verification goes on with the buffer as it stands.  Returns as
 * verify_block_data(). */
int verify_block(hash_handle *handle, const uint8_t *header, FILE *file,
                 uint64_t index);

/* ---- Images held in memory and the signature field ---- */

/* image_size returns the size that the header of the image at (|map|,
 * |len|) implies: hash_table_pos + hash_count * hash_size
 * + 32 * ((len - 1) / 262144 + 2), in unsigned 64-bit arithmetic; 0 when the
 * header probe fails. */
uint64_t image_size(const uint8_t *map, size_t len);

/* hash_handle_from_image builds a hash handle from the whole image at
 * (|map|, |len|) and stores it through |out|; the handle does not refer to the
 * image afterwards.  Returns 0; the probe's -12 or -22 when there is no
 * header; -12 when the image is shorter than its hash table needs; -22 when
 * the header cannot describe blocks that are checked safely (as for
 * new_hash_handle); -12 when a table does not fit the image; -1 when an
 * allocation fails.  Nothing is stored through |out| on failure. */
int hash_handle_from_image(const uint8_t *map, size_t len, hash_handle **out);

/* verify_block_buffer verifies block |index| whose block_size bytes are at
 * |data|, which is not changed (the bytes are copied into the handle's
 * block_buf).  Returns as verify_block_data().  The caller keeps |index|
 * below hash_count. */
int verify_block_buffer(hash_handle *handle, const uint8_t *header,
                        const uint8_t *data, uint64_t index);

/* set_signature copies the |n| bytes at |src| into the signature field of
 * the image at (|map|, |len|).  Returns 0; the probe's negative result when
 * there is no header; -7 when |n| exceeds 512.  Nothing changes on failure. */
int set_signature(uint8_t *map, size_t len, const uint8_t *src, size_t n);

/* write_signature is set_signature on the first section of |file|, open for
 * reading and writing, through a shared writable mapping; exactly the |n|
 * bytes of the field change.  Returns -1 when the file cannot be mapped. */
int write_signature(FILE *file, const uint8_t *src, size_t n);

/* opening_record_field returns |section| + 92 (0x5C): in a partition's first
 * section, the 64-byte field at payload bytes 0x3C..0x7B of its opening
 * record. */
uint8_t *opening_record_field(uint8_t *section);

#ifdef __cplusplus
}
#endif

#endif /* PARTKIT_HASH_HASH_H_ */
