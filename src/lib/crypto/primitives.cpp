#include "primitives.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vondik::crypto {

void ensure_sodium() {
    // sodium_init is thread-safe and idempotent; the static makes the common
    // path a single load.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no safe random source: nothing can go on
}

void sha256(ByteView a, ByteView b, std::uint8_t out[kHashLen]) noexcept {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, a.data(), a.size());
    crypto_hash_sha256_update(&st, b.data(), b.size());
    crypto_hash_sha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

void hmac_sha256(ByteView key, ByteView data, std::uint8_t out[kHashLen]) noexcept {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

void hkdf2(ByteView chaining_key, ByteView ikm, std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen]) noexcept {
    std::uint8_t temp_key[kHashLen];
    std::uint8_t buf[kHashLen + 1];
    hmac_sha256(chaining_key, ikm, temp_key);
    // output1 = HMAC(temp_key, 0x01)
    buf[0] = 0x01;
    hmac_sha256(temp_key, ByteView(buf, 1), out1);
    // output2 = HMAC(temp_key, output1 || 0x02)
    std::memcpy(buf, out1, kHashLen);
    buf[kHashLen] = 0x02;
    hmac_sha256(temp_key, buf, out2);
    sodium_memzero(temp_key, sizeof temp_key);
    sodium_memzero(buf, sizeof buf);
}

void hkdf3(ByteView chaining_key, ByteView ikm, std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen],
           std::uint8_t out3[kHashLen]) noexcept {
    std::uint8_t temp_key[kHashLen];
    std::uint8_t buf[kHashLen + 1];
    hmac_sha256(chaining_key, ikm, temp_key);
    buf[0] = 0x01;
    hmac_sha256(temp_key, ByteView(buf, 1), out1);
    std::memcpy(buf, out1, kHashLen);
    buf[kHashLen] = 0x02;
    hmac_sha256(temp_key, buf, out2);
    std::memcpy(buf, out2, kHashLen);
    buf[kHashLen] = 0x03;
    hmac_sha256(temp_key, buf, out3);
    sodium_memzero(temp_key, sizeof temp_key);
    sodium_memzero(buf, sizeof buf);
}

void random_bytes(std::uint8_t* out, std::size_t n) noexcept { randombytes_buf(out, n); }

bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // sodium_memcmp reads every byte through volatile accesses.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void x25519_public(const std::uint8_t secret[kDhLen], std::uint8_t out[kDhLen]) noexcept {
    crypto_scalarmult_curve25519_base(out, secret);
}

bool x25519(const std::uint8_t secret[kDhLen], const std::uint8_t peer[kDhLen], std::uint8_t out[kDhLen]) noexcept {
    return crypto_scalarmult_curve25519(out, secret, peer) == 0;
}

namespace {
void make_nonce(std::uint64_t n, unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}
}  // namespace

void aead_encrypt(const Key& key, std::uint64_t n, ByteView ad, ByteView plain, std::uint8_t* out) noexcept {
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    make_nonce(n, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                              nonce, key.data());
}

bool aead_decrypt(const Key& key, std::uint64_t n, ByteView ad, ByteView cipher, std::uint8_t* out) noexcept {
    if (cipher.size() < kTagLen) return false;
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
    make_nonce(n, nonce);
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, cipher.data(), cipher.size(), ad.data(),
                                                     ad.size(), nonce, key.data()) == 0;
}

}  // namespace vondik::crypto
