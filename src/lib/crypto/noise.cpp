#include "noise.hpp"

#include <cstring>

namespace vondik::crypto {
namespace {

Error noise_error(std::string_view what) { return Error::msg(std::string(what)); }

constexpr std::uint64_t kNonceLimit = ~std::uint64_t{0};  // reserved by Noise

}  // namespace

// ---------------------------------------------------------------------------
// CipherState

void CipherState::initialize_key(const std::uint8_t key[kKeyLen]) noexcept {
    std::memcpy(key_.data(), key, kKeyLen);
    n_ = 0;
}

Result<void> CipherState::encrypt(ByteView ad, ByteView plain, std::uint8_t* out) noexcept {
    if (n_ == kNonceLimit) return noise_error("state error: Exhausted");
    aead_encrypt(key_, n_, ad, plain, out);
    ++n_;
    return {};
}

Result<void> CipherState::decrypt(ByteView ad, ByteView cipher, std::uint8_t* out) noexcept {
    if (n_ == kNonceLimit) return noise_error("state error: Exhausted");
    if (cipher.size() < kTagLen || !aead_decrypt(key_, n_, ad, cipher, out)) return noise_error("decrypt error");
    ++n_;
    return {};
}

// ---------------------------------------------------------------------------
// HandshakeState

HandshakeState HandshakeState::create(Role role, const Psk& psk, const HandshakeSeams& seams) {
    HandshakeState hs(role, psk);
    // InitializeSymmetric: the name is longer than HASHLEN, so h = HASH(name).
    static_assert(kNoiseProtocolName.size() > kHashLen);
    sha256(bytes_of(kNoiseProtocolName), {}, hs.h_.data());
    std::memcpy(hs.ck_.data(), hs.h_.data(), kHashLen);
    hs.mix_hash(seams.prologue);
    hs.fixed_ephemeral_ = seams.ephemeral;
    // NN has no pre-messages.
    return hs;
}

HandshakeState::~HandshakeState() {
    if (fixed_ephemeral_) secure_wipe(fixed_ephemeral_->data(), kDhLen);
}

void HandshakeState::mix_hash(ByteView data) noexcept { sha256(h_, data, h_.data()); }

void HandshakeState::mix_key(ByteView ikm) noexcept {
    Secret<kHashLen> temp_k;
    hkdf2(ck_.view(), ikm, ck_.data(), temp_k.data());
    cipher_.initialize_key(temp_k.data());
}

void HandshakeState::mix_key_and_hash(ByteView ikm) noexcept {
    Secret<kHashLen> temp_h;
    Secret<kHashLen> temp_k;
    hkdf3(ck_.view(), ikm, ck_.data(), temp_h.data(), temp_k.data());
    mix_hash(temp_h.view());
    cipher_.initialize_key(temp_k.data());
}

Result<void> HandshakeState::encrypt_and_hash(ByteView plain, Bytes& out) {
    // Every message of this pattern is written after a key is set (psk comes
    // first), so the payload is always encrypted.
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagLen);
    if (auto r = cipher_.encrypt(h_, plain, out.data() + at); !r) return r;
    mix_hash(ByteView(out.data() + at, plain.size() + kTagLen));
    return {};
}

Result<Bytes> HandshakeState::decrypt_and_hash(ByteView cipher) {
    Bytes plain(cipher.size() >= kTagLen ? cipher.size() - kTagLen : 0);
    std::uint8_t scratch;  // a valid pointer even for an empty payload
    if (auto r = cipher_.decrypt(h_, cipher, plain.empty() ? &scratch : plain.data()); !r) return std::move(r).error();
    mix_hash(cipher);
    return plain;
}

void HandshakeState::write_ephemeral(Bytes& out) {
    if (fixed_ephemeral_) {
        std::memcpy(e_.data(), fixed_ephemeral_->data(), kDhLen);
    } else {
        random_bytes(e_.data(), kDhLen);
    }
    x25519_public(e_.data(), e_pub_.data());
    out.insert(out.end(), e_pub_.begin(), e_pub_.end());
    mix_hash(e_pub_);
    // psk handshakes also mix e into the key, so that the payload that follows
    // depends on a fresh value.
    mix_key(e_pub_);
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
    const bool my_turn =
        (step_ == Step::Message1 && role_ == Role::Initiator) || (step_ == Step::Message2 && role_ == Role::Responder);
    if (step_ == Step::Finished) return noise_error("state error: HandshakeAlreadyFinished");
    if (!my_turn) return noise_error("state error: NotTurnToWrite");
    if (kDhLen + payload.size() + kTagLen > kMaxNoiseMessage) return noise_error("input error");

    Bytes out;
    out.reserve(kDhLen + payload.size() + kTagLen);
    if (step_ == Step::Message1) {
        // -> psk
        mix_key_and_hash(psk_.view());
        // -> e
        write_ephemeral(out);
    } else {
        // <- e
        write_ephemeral(out);
        // <- ee
        Secret<kDhLen> dh;
        if (!x25519(e_.data(), re_.data(), dh.data())) return noise_error("diffie-hellman error");
        mix_key(dh.view());
    }
    if (auto r = encrypt_and_hash(payload, out); !r) return std::move(r).error();
    step_ = step_ == Step::Message1 ? Step::Message2 : Step::Finished;
    return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
    const bool my_turn =
        (step_ == Step::Message1 && role_ == Role::Responder) || (step_ == Step::Message2 && role_ == Role::Initiator);
    if (step_ == Step::Finished) return noise_error("state error: HandshakeAlreadyFinished");
    if (!my_turn) return noise_error("state error: NotTurnToRead");
    if (message.size() > kMaxNoiseMessage || message.size() < kDhLen + kTagLen) return noise_error("input error");

    std::memcpy(re_.data(), message.data(), kDhLen);
    if (step_ == Step::Message1) {
        // -> psk
        mix_key_and_hash(psk_.view());
        // -> e
        mix_hash(re_);
        mix_key(re_);
    } else {
        // <- e
        mix_hash(re_);
        mix_key(re_);
        // <- ee
        Secret<kDhLen> dh;
        if (!x25519(e_.data(), re_.data(), dh.data())) return noise_error("diffie-hellman error");
        mix_key(dh.view());
    }
    auto payload = decrypt_and_hash(message.subspan(kDhLen));
    if (!payload) {
        // Every step before it is keyed by the psk: a tag that does not
        // verify means the peer's key differs.
        rejected_by_key_ = true;
        return payload;
    }
    step_ = step_ == Step::Message1 ? Step::Message2 : Step::Finished;
    return payload;
}

Result<TransportState> HandshakeState::into_transport() && {
    if (step_ != Step::Finished) return noise_error("state error: HandshakeNotFinished");
    // Split: the first key protects initiator to responder, the second the
    // other direction.
    Secret<kHashLen> k1;
    Secret<kHashLen> k2;
    hkdf2(ck_.view(), {}, k1.data(), k2.data());
    CipherState c1;
    CipherState c2;
    c1.initialize_key(k1.data());
    c2.initialize_key(k2.data());
    if (role_ == Role::Initiator) return TransportState(std::move(c1), std::move(c2));
    return TransportState(std::move(c2), std::move(c1));
}

// ---------------------------------------------------------------------------

HandshakeState build_initiator(std::string_view e2ee_key) {
    return HandshakeState::create(Role::Initiator, derive_psk(e2ee_key));
}

HandshakeState build_responder(std::string_view e2ee_key) {
    return HandshakeState::create(Role::Responder, derive_psk(e2ee_key));
}

}  // namespace vondik::crypto
