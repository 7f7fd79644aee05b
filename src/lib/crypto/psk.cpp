#include "psk.hpp"

#include <sodium.h>

namespace vondik::crypto {

Psk derive_psk(std::string_view e2ee_key) {
    ensure_sodium();
    Psk psk;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kPskLabel.data()), kPskLabel.size());
    const unsigned char zero = 0;
    crypto_hash_sha256_update(&st, &zero, 1);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(e2ee_key.data()), e2ee_key.size());
    crypto_hash_sha256_final(&st, psk.data());
    sodium_memzero(&st, sizeof st);
    return psk;
}

}  // namespace vondik::crypto
