// Cost of the packet path against bare libsodium on the same bytes.
//
//   BM_PacketRoundTrip   encode_data + encrypt + decrypt + decode_packet of
//                        an 8192-byte read (an 8193-byte packet)
//   BM_BareAead          crypto_aead_chacha20poly1305_ietf encrypt + decrypt
//                        of the same 8193 bytes into preallocated buffers
//   BM_ParseLogin        parse_client_control of a typical Login

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

#include "crypto/channel_pair.hpp"
#include "crypto/transport.hpp"
#include "protocol/control.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace vondik::crypto;
using vondik::protocol::decode_packet;
using vondik::protocol::encode_control;
using vondik::protocol::encode_data;

ChannelPair open_channel() { return std::move(*open_channel_pair("bench", "bench")); }

constexpr std::size_t kRead = 8192;

void BM_PacketRoundTrip(benchmark::State& state) {
    ChannelPair ch = open_channel();
    const Bytes input(kRead, 'a');
    for (auto _ : state) {
        auto packet = encode_data(input);
        auto message = encrypt(ch.initiator, packet);
        auto plain = decrypt(ch.responder, *message);
        auto decoded = decode_packet(*plain);
        benchmark::DoNotOptimize(decoded->body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRead + 1)));
}
BENCHMARK(BM_PacketRoundTrip);

void BM_BareAead(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
    randombytes_buf(key, sizeof key);
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    std::vector<unsigned char> plain(kRead + 1, 'a'), cipher(kRead + 1 + 16), back(kRead + 1);
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &n, 8);
        ++n;
        unsigned long long clen = 0, mlen = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(cipher.data(), &clen, plain.data(), plain.size(), nullptr, 0, nullptr,
                                                  nonce, key);
        if (crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &mlen, nullptr, cipher.data(), clen, nullptr, 0,
                                                      nonce, key) != 0) {
            state.SkipWithError("decrypt");
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kRead + 1)));
}
BENCHMARK(BM_BareAead);

void BM_ParseLogin(benchmark::State& state) {
    const std::string json = vondik::protocol::to_json(
        vondik::protocol::ClientControl{vondik::protocol::Login{"admin", "correct horse battery staple", 120, 40}});
    for (auto _ : state) {
        auto r = vondik::protocol::parse_client_control(json);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseLogin);

void BM_WriteLogin(benchmark::State& state) {
    const vondik::protocol::ClientControl login{
        vondik::protocol::Login{"admin", "correct horse battery staple", 120, 40}};
    for (auto _ : state) {
        auto r = encode_control(login);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_WriteLogin);

}  // namespace

BENCHMARK_MAIN();
