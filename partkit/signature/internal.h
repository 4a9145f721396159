// Private declarations shared by the signature subsystem's source files.
#ifndef PARTKIT_SIGNATURE_INTERNAL_H_
#define PARTKIT_SIGNATURE_INTERNAL_H_

#include <openssl/evp.h>

#include "partkit/common/owners.h"
#include "partkit/signature/signature.h"

namespace partkit {

// wrap_key hands |key| to a new verify_handle; null (and the key released)
// when the handle cannot be allocated.
verify_handle *wrap_key(UniquePtr<EVP_PKEY> key);

}  // namespace partkit

#endif  // PARTKIT_SIGNATURE_INTERNAL_H_
