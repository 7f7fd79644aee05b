#include "forward/socks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace vondik::forward {
namespace {

using SocksBound = SocksServer::Bound;
using SocksTarget = SocksServer::Target;
using SocksIpv4 = std::array<std::uint8_t, 4>;
using SocksIpv6 = std::array<std::uint8_t, 16>;

constexpr std::uint8_t kSocks4 = 0x04;
constexpr std::uint8_t kSocks5 = 0x05;
// SOCKS 5's methods: the one taken, and the answer when it is not offered.
constexpr std::uint8_t kSocks5NoAuthentication = 0x00;
constexpr std::uint8_t kSocks5NoAcceptableMethod = 0xFF;
constexpr std::uint8_t kSocksConnect = 0x01;
constexpr std::uint8_t kSocksBind = 0x02;
constexpr std::uint8_t kSocks5UdpAssociate = 0x03;  // SOCKS 5 only
// SOCKS 5's address types.
constexpr std::uint8_t kSocks5Ipv4 = 0x01;
constexpr std::uint8_t kSocks5Name = 0x03;
constexpr std::uint8_t kSocks5Ipv6 = 0x04;
// SOCKS 5's reply codes besides the refusals.
constexpr std::uint8_t kSocks5Succeeded = 0x00;
constexpr std::uint8_t kSocks5GeneralFailure = 0x01;
constexpr std::uint8_t kSocks5NotAllowed = 0x02;
constexpr std::uint8_t kSocks5CommandNotSupported = 0x07;
constexpr std::uint8_t kSocks5AddressTypeNotSupported = 0x08;
// A SOCKS 4 reply: version 0, granted or rejected, a port and an IPv4 address.
constexpr std::uint8_t kSocks4ReplyVersion = 0x00;
constexpr std::uint8_t kSocks4Granted = 0x5A;
constexpr std::uint8_t kSocks4Rejected = 0x5B;
// VN CD DSTPORT DSTIP, before the user id.
constexpr std::size_t kSocks4FixedSize = 8;
// VER CMD RSV ATYP, before the address.
constexpr std::size_t kSocks5HeadSize = 4;

// Why a complete request is not served, and SOCKS 5's code for it.
struct SocksFault {
    std::uint8_t socks5_code;
    std::string reason;
};

std::string socks_hex_byte(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string_view socks_label(SocksVersion version) {
    switch (version) {
    case SocksVersion::Socks4: return "SOCKS 4";
    case SocksVersion::Socks4a: return "SOCKS 4a";
    case SocksVersion::Socks5: return "SOCKS 5";
    }
    return "SOCKS";
}

std::uint16_t socks_port_at(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void socks_append_port(Bytes& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

std::string socks_ipv4_text(ByteView address) {
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' + std::to_string(address[2]) + '.' +
           std::to_string(address[3]);
}

std::string socks_ipv6_text(ByteView address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

Bytes socks5_reply(std::uint8_t code, const SocksBound& bound) {
    Bytes reply{kSocks5, code, 0x00};
    std::visit(
        [&reply](const auto& address) {
            reply.push_back(address.size() == 4 ? kSocks5Ipv4 : kSocks5Ipv6);
            reply.insert(reply.end(), address.begin(), address.end());
        },
        bound.address);
    socks_append_port(reply, bound.port);
    return reply;
}

// SOCKS 4 can report only an IPv4 address: any other is left as zeros.
Bytes socks4_reply(std::uint8_t code, const SocksBound& bound) {
    const auto* ipv4 = std::get_if<SocksIpv4>(&bound.address);
    Bytes reply{kSocks4ReplyVersion, code};
    socks_append_port(reply, ipv4 != nullptr ? bound.port : 0);
    const SocksIpv4 address = ipv4 != nullptr ? *ipv4 : SocksIpv4{};
    reply.insert(reply.end(), address.begin(), address.end());
    return reply;
}

Bytes socks_failure_reply(SocksVersion version, std::uint8_t socks5_code) {
    return version == SocksVersion::Socks5 ? socks5_reply(socks5_code, SocksBound{})
                                           : socks4_reply(kSocks4Rejected, SocksBound{});
}

std::optional<SocksFault> socks_command_fault(std::uint8_t command, SocksVersion version) {
    if (command == kSocksConnect) return std::nullopt;
    const bool udp = command == kSocks5UdpAssociate && version == SocksVersion::Socks5;
    const std::string what = command == kSocksBind ? "BIND"
                             : udp                 ? "UDP ASSOCIATE"
                                                   : "an unknown command " + socks_hex_byte(command);
    return SocksFault{kSocks5CommandNotSupported, "the " + std::string(socks_label(version)) + " client asks for " +
                                                      what + ": only CONNECT is served"};
}

// A host name never holds a control character or a blank; a NUL would
// also cut it short wherever it is taken as a C string.
bool socks_name_fits(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

std::optional<SocksFault> socks_target_fault(const SocksTarget& target, SocksVersion version) {
    const std::string who = "the " + std::string(socks_label(version)) + " request";
    if (target.host.empty()) return SocksFault{kSocks5GeneralFailure, who + " names an empty host"};
    if (!socks_name_fits(target.host)) {
        return SocksFault{kSocks5GeneralFailure, who + "'s host name holds a control character or a blank"};
    }
    if (target.port == 0) {
        return SocksFault{kSocks5NotAllowed, who + " is for port 0, where no connection can be made"};
    }
    return std::nullopt;
}

// The size of a SOCKS 5 request as far as its head (VER CMD RSV ATYP, and
// a name's length once it is here) tells it; nothing for an unknown
// address type.
std::optional<std::size_t> socks5_request_size(ByteView head) {
    switch (head[3]) {
    case kSocks5Ipv4: return kSocks5HeadSize + 4 + 2;
    case kSocks5Ipv6: return kSocks5HeadSize + 16 + 2;
    case kSocks5Name: return head.size() <= kSocks5HeadSize ? kSocks5HeadSize + 1 : kSocks5HeadSize + 1 + head[4] + 2;
    default: return std::nullopt;
    }
}

// The target of a complete SOCKS 5 request of a known address type.
SocksTarget socks5_target(ByteView request) {
    const ByteView address = request.subspan(kSocks5HeadSize, request.size() - kSocks5HeadSize - 2);
    const std::uint16_t port = socks_port_at(request, request.size() - 2);
    switch (request[3]) {
    case kSocks5Ipv4: return {socks_ipv4_text(address), port};
    case kSocks5Ipv6: return {socks_ipv6_text(address), port};
    default: return {std::string(text_of(address.subspan(1))), port};
    }
}

// Where the NUL that ends a SOCKS 4 field starting at `from` is, among
// the kMaxSocks4Field + 1 bytes it may take; nothing when it is not there.
std::optional<std::size_t> socks4_field_end(ByteView bytes, std::size_t from) {
    const ByteView field = bytes.subspan(from, std::min(bytes.size() - from, kMaxSocks4Field + 1));
    const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (nul == field.end()) return std::nullopt;
    return from + static_cast<std::size_t>(nul - field.begin());
}

bool socks4_field_too_long(ByteView bytes, std::size_t from) { return bytes.size() - from > kMaxSocks4Field; }

std::string socks4_too_long(SocksVersion version, std::string_view field) {
    return "the " + std::string(socks_label(version)) + " " + std::string(field) + " is longer than " +
           std::to_string(kMaxSocks4Field) + " bytes";
}

}  // namespace

SocksServer::Step SocksServer::feed(ByteView bytes) {
    if (phase_ == Phase::Failed) return Fail{{}, "the SOCKS conversation has failed already"};
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return next();
}

SocksServer::Step SocksServer::next() {
    switch (phase_) {
    case Phase::Version: return version();
    case Phase::Methods: return methods();
    case Phase::Request5: return request5();
    case Phase::Request4: return request4();
    case Phase::Connecting:
    case Phase::Answered:
    case Phase::Failed: break;
    }
    return NeedMore{};
}

SocksServer::Step SocksServer::version() {
    if (buffer_.empty()) return NeedMore{};
    if (buffer_[0] == kSocks5) {
        phase_ = Phase::Methods;
        version_ = SocksVersion::Socks5;
        return methods();
    }
    if (buffer_[0] == kSocks4) {
        phase_ = Phase::Request4;
        version_ = SocksVersion::Socks4;
        return request4();
    }
    return fail({}, "not a SOCKS client: it began with " + socks_hex_byte(buffer_[0]) +
                        " (SOCKS 4 begins with 0x04, SOCKS 5 with 0x05)");
}

// VER NMETHODS METHODS: no authentication must be among the methods.
SocksServer::Step SocksServer::methods() {
    if (buffer_.size() < 2) return NeedMore{};
    const std::size_t count = buffer_[1];
    if (count == 0) return fail({kSocks5, kSocks5NoAcceptableMethod}, "the SOCKS 5 client offers no method");
    if (buffer_.size() < 2 + count) return NeedMore{};
    const ByteView offered = ByteView(buffer_).subspan(2, count);
    if (std::find(offered.begin(), offered.end(), kSocks5NoAuthentication) == offered.end()) {
        return fail({kSocks5, kSocks5NoAcceptableMethod},
                    "the SOCKS 5 client does not offer the one method taken here, no authentication (0x00)");
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(2 + count));
    phase_ = Phase::Request5;
    return Reply{{kSocks5, kSocks5NoAuthentication}};
}

// VER CMD RSV ATYP DST.ADDR DST.PORT
SocksServer::Step SocksServer::request5() {
    if (buffer_.empty()) return NeedMore{};
    if (buffer_[0] != kSocks5) {
        return fail(socks5_reply(kSocks5GeneralFailure, Bound{}),
                    "the SOCKS 5 request has version " + socks_hex_byte(buffer_[0]) + ", not 0x05");
    }
    if (buffer_.size() < kSocks5HeadSize) return NeedMore{};
    if (buffer_[2] != 0x00) {
        return fail(socks5_reply(kSocks5GeneralFailure, Bound{}),
                    "the SOCKS 5 request's reserved byte is " + socks_hex_byte(buffer_[2]) + ", not 0x00");
    }
    const auto size = socks5_request_size(buffer_);
    if (!size) {
        return fail(socks5_reply(kSocks5AddressTypeNotSupported, Bound{}),
                    "the SOCKS 5 request has an unknown address type " + socks_hex_byte(buffer_[3]));
    }
    if (buffer_.size() < *size) return NeedMore{};
    const ByteView request = ByteView(buffer_).first(*size);
    return judge(request[1], socks5_target(request), *size);
}

// VN CD DSTPORT DSTIP USERID NUL, and with DSTIP 0.0.0.x (x not 0) a host
// name and its NUL after it.
SocksServer::Step SocksServer::request4() {
    if (buffer_.size() < kSocks4FixedSize) return NeedMore{};
    const ByteView bytes(buffer_);
    const ByteView address = bytes.subspan(4, 4);
    const bool named = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] != 0;
    version_ = named ? SocksVersion::Socks4a : SocksVersion::Socks4;
    const auto user_end = socks4_field_end(bytes, kSocks4FixedSize);
    if (!user_end) {
        if (!socks4_field_too_long(bytes, kSocks4FixedSize)) return NeedMore{};
        return fail(socks4_reply(kSocks4Rejected, Bound{}), socks4_too_long(version_, "user id"));
    }
    Target target{socks_ipv4_text(address), socks_port_at(bytes, 2)};
    if (!named) return judge(bytes[1], std::move(target), *user_end + 1);
    const auto name_end = socks4_field_end(bytes, *user_end + 1);
    if (!name_end) {
        if (!socks4_field_too_long(bytes, *user_end + 1)) return NeedMore{};
        return fail(socks4_reply(kSocks4Rejected, Bound{}), socks4_too_long(version_, "host name"));
    }
    target.host = text_of(bytes.subspan(*user_end + 1, *name_end - *user_end - 1));
    return judge(bytes[1], std::move(target), *name_end + 1);
}

// A complete request of `size` bytes: served, or refused with its reason.
SocksServer::Step SocksServer::judge(std::uint8_t command, Target target, std::size_t size) {
    auto fault = socks_command_fault(command, version_);
    if (!fault) fault = socks_target_fault(target, version_);
    if (fault) return fail(socks_failure_reply(version_, fault->socks5_code), std::move(fault->reason));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    phase_ = Phase::Connecting;
    return Connect{std::move(target), version_};
}

SocksServer::Step SocksServer::fail(Bytes reply, std::string reason) {
    phase_ = Phase::Failed;
    buffer_.clear();
    return Fail{std::move(reply), std::move(reason)};
}

Bytes SocksServer::connected(const std::optional<Bound>& bound) {
    if (phase_ != Phase::Connecting) return {};
    phase_ = Phase::Answered;
    const Bound at = bound.value_or(Bound{});
    return version_ == SocksVersion::Socks5 ? socks5_reply(kSocks5Succeeded, at) : socks4_reply(kSocks4Granted, at);
}

Bytes SocksServer::refused(Refusal why) {
    if (phase_ != Phase::Connecting) return {};
    phase_ = Phase::Answered;
    return socks_failure_reply(version_, static_cast<std::uint8_t>(why));
}

ByteView SocksServer::leftover() const noexcept {
    if (phase_ != Phase::Connecting && phase_ != Phase::Answered) return {};
    return buffer_;
}

std::ostream& operator<<(std::ostream& out, SocksVersion version) { return out << socks_label(version); }

std::ostream& operator<<(std::ostream& out, const SocksServer::Step& step) {
    const auto hex = [&out](ByteView bytes) {
        for (const auto byte : bytes) out << ' ' << socks_hex_byte(byte).substr(2);
    };
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SocksServer::NeedMore>) {
                out << "NeedMore";
            } else if constexpr (std::is_same_v<S, SocksServer::Reply>) {
                out << "Reply{";
                hex(s.bytes);
                out << " }";
            } else if constexpr (std::is_same_v<S, SocksServer::Connect>) {
                out << "Connect{" << s.version << " " << s.target.host << " port " << s.target.port << "}";
            } else {
                out << "Fail{";
                hex(s.reply);
                out << " | " << s.reason << "}";
            }
        },
        step);
    return out;
}

}  // namespace vondik::forward
