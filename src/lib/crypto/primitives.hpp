#pragma once
// libsodium's primitives, wrapped once, in the shapes the Noise layer needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.hpp"
#include "secret.hpp"

namespace vondik::crypto {

using vondik::Bytes;
using vondik::ByteView;

inline constexpr std::size_t kHashLen = 32;  // SHA-256
inline constexpr std::size_t kKeyLen = 32;   // ChaCha20-Poly1305 key
inline constexpr std::size_t kDhLen = 32;    // X25519 public key
inline constexpr std::size_t kTagLen = 16;   // Poly1305 tag

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
    Secret(const Secret& other) : bytes_(other.bytes_) {}
    Secret& operator=(const Secret& other) {
        bytes_ = other.bytes_;
        return *this;
    }
    ~Secret() { wipe(); }

    void wipe() noexcept;
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }

private:
    std::array<std::uint8_t, N> bytes_;
};

template <std::size_t N>
void Secret<N>::wipe() noexcept {
    secure_wipe(bytes_.data(), N);
}

using Hash = std::array<std::uint8_t, kHashLen>;
using Key = Secret<kKeyLen>;

// Makes sure libsodium is initialised; cheap after the first call.
void ensure_sodium();

void sha256(ByteView a, ByteView b, std::uint8_t out[kHashLen]) noexcept;  // SHA-256(a || b)
void hmac_sha256(ByteView key, ByteView data, std::uint8_t out[kHashLen]) noexcept;

// Noise's HKDF with two or three outputs (section 4.3 of the Noise framework).
void hkdf2(ByteView chaining_key, ByteView ikm, std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen]) noexcept;
void hkdf3(ByteView chaining_key, ByteView ikm, std::uint8_t out1[kHashLen], std::uint8_t out2[kHashLen],
           std::uint8_t out3[kHashLen]) noexcept;

void random_bytes(std::uint8_t* out, std::size_t n) noexcept;

// Equal lengths and equal bytes; for equal lengths the time taken does not
// depend on where the first difference is.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

// X25519. `x25519` fails (returns false) when the result is all zeros, which
// happens only for a peer key of small order.
void x25519_public(const std::uint8_t secret[kDhLen], std::uint8_t out[kDhLen]) noexcept;
[[nodiscard]] bool x25519(const std::uint8_t secret[kDhLen], const std::uint8_t peer[kDhLen],
                          std::uint8_t out[kDhLen]) noexcept;

// ChaCha20-Poly1305 (IETF) with Noise's nonce layout: 4 zero bytes, then the
// 64-bit counter in little-endian order. `out` has room for plain + 16 bytes.
void aead_encrypt(const Key& key, std::uint64_t n, ByteView ad, ByteView plain, std::uint8_t* out) noexcept;
// `out` has room for cipher - 16 bytes; false when the tag does not verify.
[[nodiscard]] bool aead_decrypt(const Key& key, std::uint64_t n, ByteView ad, ByteView cipher,
                                std::uint8_t* out) noexcept;

}  // namespace vondik::crypto
