#pragma once
// Noise_NNpsk0_25519_ChaChaPoly_SHA256, and nothing else.
//
//   NNpsk0:
//     -> psk, e
//     <- e, ee
//
// Written from the Noise Protocol Framework (revision 34) on libsodium's
// primitives. The handshake never touches a socket: the caller moves the two
// messages, then turns the finished handshake into a TransportState with one
// CipherState per direction. Every secret (PSK, ephemeral private key,
// chaining key, cipher keys) is wiped when its owner goes away.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "primitives.hpp"
#include "psk.hpp"
#include "result.hpp"

namespace vondik::crypto {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kMaxNoiseMessage = 65535;

enum class Role { Initiator, Responder };

// One direction's key and message counter.
class CipherState {
public:
    CipherState() = default;

    void initialize_key(const std::uint8_t key[kKeyLen]) noexcept;

    // Encrypts `plain` into `out` (room for plain.size() + 16 bytes) and
    // advances the counter. Fails with "state error: Exhausted" once the
    // counter has reached 2^64 - 1, the value Noise reserves.
    [[nodiscard]] Result<void> encrypt(ByteView ad, ByteView plain, std::uint8_t* out) noexcept;
    // Decrypts `cipher` into `out` (room for cipher.size() - 16 bytes). The
    // counter advances only on success; a short message or a tag that does
    // not verify gives "decrypt error".
    [[nodiscard]] Result<void> decrypt(ByteView ad, ByteView cipher, std::uint8_t* out) noexcept;

    [[nodiscard]] std::uint64_t nonce() const noexcept { return n_; }
    // For tests that need the counter at its limit; the programs never call it.
    void set_nonce_for_testing(std::uint64_t n) noexcept { n_ = n; }

private:
    Key key_;
    std::uint64_t n_ = 0;
};

// Both directions of a finished handshake.
class TransportState {
public:
    TransportState(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}
    CipherState& sender() noexcept { return send_; }
    CipherState& receiver() noexcept { return receive_; }

private:
    CipherState send_;
    CipherState receive_;
};

// Test seams: the cacophony vectors fix the ephemeral keys and use a
// prologue. The programs use neither.
struct HandshakeSeams {
    ByteView prologue;
    std::optional<std::array<std::uint8_t, kDhLen>> ephemeral;
};

class HandshakeState {
public:
    static HandshakeState create(Role role, const Psk& psk, const HandshakeSeams& seams = {});

    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;
    ~HandshakeState();

    // The next handshake message with `payload` encrypted inside.
    [[nodiscard]] Result<Bytes> write_message(ByteView payload);
    // Reads the peer's next handshake message and returns its payload. After
    // an error the state must be discarded.
    [[nodiscard]] Result<Bytes> read_message(ByteView message);
    // Whether the last read_message failed because the message, well formed,
    // did not decrypt: it was made with another pre-shared key.
    [[nodiscard]] bool rejected_by_key() const noexcept { return rejected_by_key_; }

    [[nodiscard]] bool is_finished() const noexcept { return step_ == Step::Finished; }
    // h after the handshake: the same on both sides of a good handshake.
    [[nodiscard]] const Hash& handshake_hash() const noexcept { return h_; }

    // Splits the finished handshake into the two cipher states
    // ("state error: HandshakeNotFinished" before that).
    [[nodiscard]] Result<TransportState> into_transport() &&;

private:
    enum class Step { Message1, Message2, Finished };

    HandshakeState(Role role, const Psk& psk) : role_(role), psk_(psk) {}

    // SymmetricState operations.
    void mix_hash(ByteView data) noexcept;
    void mix_key(ByteView ikm) noexcept;
    void mix_key_and_hash(ByteView ikm) noexcept;
    [[nodiscard]] Result<void> encrypt_and_hash(ByteView plain, Bytes& out);
    [[nodiscard]] Result<Bytes> decrypt_and_hash(ByteView cipher);
    void write_ephemeral(Bytes& out);

    Role role_;
    Step step_ = Step::Message1;
    bool rejected_by_key_ = false;
    Psk psk_;
    Secret<kHashLen> ck_;
    Hash h_{};
    CipherState cipher_;
    Secret<kDhLen> e_;  // our ephemeral private key
    std::array<std::uint8_t, kDhLen> e_pub_{};
    std::array<std::uint8_t, kDhLen> re_{};  // the peer's ephemeral public key
    std::optional<std::array<std::uint8_t, kDhLen>> fixed_ephemeral_;
};

// The two ends of a session's handshake, keyed with derive_psk(e2ee_key).
[[nodiscard]] HandshakeState build_initiator(std::string_view e2ee_key);
[[nodiscard]] HandshakeState build_responder(std::string_view e2ee_key);

}  // namespace vondik::crypto
