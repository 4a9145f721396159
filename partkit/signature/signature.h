/*
 * partkit signature: the RSA signature over an image's exclusion table and
 * hash table, keys from PEM files and from the kernel keyring
 * "VSF_PARTITION_KEYS", digest checks with keyring keys and the temporary
 * certificate keyring.
 *
 * Signed data: the handle's exclusion_table bytes followed by its hash_table
 * bytes, nothing else.  The signature is RSASSA-PKCS1-v1_5 with SHA-256; its
 * length is the key's size (256 bytes for RSA 2048), taken from the front of
 * the header's 512-byte signature field.
 *
 * Ownership: a verify_handle is released with free_verify_handle().  Note the
 * two result conventions: verify_signature() answers 0 for valid and -1 for
 * not valid; the keyring checks answer 1 for valid and 0 for not valid.
 */
#ifndef PARTKIT_SIGNATURE_SIGNATURE_H_
#define PARTKIT_SIGNATURE_SIGNATURE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "partkit/hash/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define PARTKIT_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#else
#define PARTKIT_WARN_UNUSED_RESULT
#endif

/* The kernel keyring that holds the partition keys. */
#define PARTKIT_PARTITION_KEYRING "VSF_PARTITION_KEYS"

/* verify_handle owns one public key (an OpenSSL EVP_PKEY), never NULL in a
 * handle that an operation returned. */
typedef struct verify_handle {
  struct evp_pkey_st *key;
} verify_handle;

/* signed_data_callback receives one piece of the signed data; it returns 0
 * to go on and anything else to stop. */
typedef int (*signed_data_callback)(const uint8_t *data, size_t length,
                                    void *context);

/* verify_handle_from_pem_file reads the first PEM public key of |stream|.
 * It takes over |stream| and closes it before returning, whatever the
 * outcome.  Returns a new verify_handle or NULL. */
verify_handle *verify_handle_from_pem_file(FILE *stream);

/* verify_handle_from_der returns a verify_handle for the DER RSAPublicKey
 * (PKCS#1) in the |length| bytes at |data|, or NULL (also for a NULL |data|
 * or a |length| of 0 or less).  A SubjectPublicKeyInfo or PEM text is
 * refused.  The bytes stay the caller's.  Prints nothing. */
verify_handle *verify_handle_from_der(const uint8_t *data, int length);

/* free_verify_handle releases the key and the handle; NULL is ignored. */
void free_verify_handle(verify_handle *handle);

/* stream_signed_data calls |callback| with the exclusion table, then, if that
 * returned 0, with the hash table.  Returns the first non-zero result, or the
 * second call's result. */
int stream_signed_data(const hash_handle *handle, signed_data_callback callback,
                       void *context);

/* digest_update_callback is a signed_data_callback whose |context| is an
 * EVP_MD_CTX: it feeds the bytes to EVP_DigestUpdate.  Returns 0, or -1 after
 * "Failed to update verify context\n" and the OpenSSL error queue on standard
 * error. */
int digest_update_callback(const uint8_t *data, size_t length, void *context);

/* verify_signature checks the signature field of |handle| with the key of
 * |key|: the first EVP_PKEY_get_size(key) bytes of the field are the
 * signature, and a key of more than 512 bytes is refused without reading
 * the field.  Returns 0 when valid, -1 when not valid or not checkable.
 * Prints nothing about the outcome.  A valid signature vouches for the
 * tables only; check_signature_binding() tells whether it vouches for the
 * file. */
PARTKIT_WARN_UNUSED_RESULT
int verify_signature(const hash_handle *handle, const verify_handle *key);

/* check_signature_binding tells whether the hash header of |file|, whose
 * hash handle |handle| was loaded from it, lets a valid signature vouch for
 * the whole file.  The signature covers only the exclusion table and the hash
 * table; the header fields that say how those bytes are read are not signed.
 * So a header is refused when a block check it describes is weak or leaves
 * bytes out:
 *   - hash_algo other than 0, 1 or 2; a SHA-256 hash_size other than 32, a
 *     SHA3-512 hash_size other than 64, a BLAKE2b hash_size outside 16..64;
 *   - hash_count * block_size below the file's size (an unchecked tail);
 *   - the payload ranges of the header (560 bytes from hash_header_pos), the
 *     exclusion table and the hash table not pairwise disjoint;
 *   - an exclusion entry whose start lies at or past the end of the file
 *     (signed hash bytes read as exclusions look like that);
 *   - a header that no longer matches |handle| (the file changed).
 * Returns 0 when the header binds the file; otherwise writes one line
 * "Signature cannot vouch for this file: <reason>\n" on standard error and
 * returns -1 (also when the header cannot be read again, or |handle| or
 * |file| is NULL).  The file position is moved.  |file| stays the caller's.
 * sigverify makes this check once a key has verified the signature. */
PARTKIT_WARN_UNUSED_RESULT
int check_signature_binding(const hash_handle *handle, FILE *file);

/* partition_key_count returns the number of keys the partition keyring
 * lists, or -1 when the keyring is absent (silently) or its list cannot be
 * read ("Failed to read from keyring: %s\n").  The list is read whole, so a
 * keyring of more than 32 keys counts every key and each of them can be
 * fetched by partition_key(). */
long partition_key_count(void);

/* partition_key returns a verify_handle for the key at |index| of the
 * partition keyring's list, whose payload is a DER RSAPublicKey, or NULL.
 * Each call reads the list afresh.  An index equal to the count gives NULL
 * silently, a larger one "Index > count for retrieving key from kernel\n";
 * a key whose payload cannot be read gives NULL with a message on standard
 * error, one that does not parse gives NULL silently.  Only serials read
 * from the list are used.  Release with free_verify_handle(). */
verify_handle *partition_key(size_t index);

/* verify_signature_keyring checks the signature of |handle| with each
 * partition key (verify_signature), then hands the SHA-256 of the signed data
 * and the whole 512-byte signature field (sig_len 512, algorithm 1) to
 * verify_digest_cert_keyring.  Empty signed data, or a data buffer that
 * cannot be allocated, ends it with 0 and a message on standard error before
 * the certificate keyring.  Returns 1 when valid, 0 otherwise. */
PARTKIT_WARN_UNUSED_RESULT
int verify_signature_keyring(const hash_handle *handle);

/* verify_digest_keyring checks |signature| (|sig_len| bytes) over the 32-byte
 * SHA-256 |digest| with each partition key, then with the certificate
 * keyring (verify_digest_cert_keyring, same arguments).  A partition key
 * uses the first EVP_PKEY_get_size() bytes; a |sig_len| that differs is
 * warned about, and a shorter one skips that key.  |algo| is a
 * vesk_hash_algo; only 1 can be valid.  Why a key was skipped is said on
 * standard error.  Returns 1 when valid, 0 otherwise. */
PARTKIT_WARN_UNUSED_RESULT
int verify_digest_keyring(const uint8_t *digest, int algo,
                          const uint8_t *signature, size_t sig_len);

/* verify_digest_cert_keyring has the load script
 * "/etc/vesk/vozo/rudu-apps-load-certs.sh" build a certificate keyring
 * "vesk_cert_verification_<uuid>", asks the kernel to verify |signature| over
 * |digest| with each key in it, and has "/bin/delete_rudu_cert_keyring.sh"
 * remove it.  A key whose signature is longer than |sig_len| bytes is not
 * asked (the kernel would read that many bytes from |signature|).  Returns 1
 * when a key verifies, 0 otherwise. */
PARTKIT_WARN_UNUSED_RESULT
int verify_digest_cert_keyring(const uint8_t *digest, int algo,
                               const uint8_t *signature, size_t sig_len);

#ifdef __cplusplus
}
#endif

#endif /* PARTKIT_SIGNATURE_SIGNATURE_H_ */
