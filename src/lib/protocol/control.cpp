#include "control.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "debug_text.hpp"

namespace vondik::protocol {
namespace {

// Where the writers put text: a growing string, a counter, or a buffer
// whose size was counted first.
struct StringSink {
    std::string& out;
    void append(std::string_view s) { out.append(s); }
    void push_back(char c) { out.push_back(c); }
};
struct CountingSink {
    std::size_t size = 0;
    void append(std::string_view s) { size += s.size(); }
    void push_back(char) { ++size; }
};
struct BufferSink {
    char* at;
    void append(std::string_view s) {
        if (s.empty()) return;  // an empty view may have no data pointer
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    }
    void push_back(char c) { *at++ = c; }
};

template <class Sink>
void append_json_string(Sink& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the current stretch of bytes copied as is
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

template <class Sink>
void append_u16(Sink& out, std::uint16_t v) {
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <class Sink>
void append_u64(Sink& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// The resumption members, when there are any, before the closing brace.
template <class Sink>
void append_resume(Sink& out, const std::optional<Resume>& resume) {
    if (!resume) return;
    out.append(R"(,"resume":)");
    append_json_string(out, resume->token.view());
    out.append(R"(,"received":)");
    append_u64(out, resume->received);
}

template <class Sink>
void append_ack(Sink& out, const Ack& m) {
    out.append(R"({"type":"ack","received":)");
    append_u64(out, m.received);
    out.push_back('}');
}

// The forwarding messages that both sides send, each as
// {"type":TAG,"id":N...}.
template <class Sink>
void append_head(Sink& out, std::string_view tag, std::uint32_t id) {
    out.append(R"({"type":")");
    out.append(tag);
    out.append(R"(","id":)");
    append_u64(out, id);
}

// ListenRefused: an id and the reason.
template <class Sink>
void append_refusal(Sink& out, std::string_view tag, std::uint32_t id, std::string_view reason) {
    append_head(out, tag, id);
    out.append(R"(,"reason":)");
    append_json_string(out, reason);
    out.push_back('}');
}

template <class Sink>
struct StreamWriter {
    Sink& out;
    void operator()(const Opened& m) const {
        append_head(out, "opened", m.id);
        out.push_back('}');
    }
    void operator()(const Refused& m) const {
        append_head(out, "refused", m.id);
        out.append(R"(,"cause":")");
        out.append(refusal_cause_name(m.cause));
        out.append(R"(","reason":)");
        append_json_string(out, m.reason);
        out.push_back('}');
    }
    void operator()(const Credit& m) const {
        append_head(out, "credit", m.id);
        out.append(R"(,"received":)");
        append_u64(out, m.received);
        out.append(R"(,"window":)");
        append_u64(out, m.window);
        out.push_back('}');
    }
    void operator()(const Shut& m) const {
        append_head(out, "shut", m.id);
        out.push_back('}');
    }
    void operator()(const Close& m) const {
        append_head(out, "close", m.id);
        out.push_back('}');
    }
};

// Open and Listen: a target as host and port.
template <class Sink>
void append_target(Sink& out, std::string_view tag, std::uint32_t id, std::string_view host, std::uint16_t port) {
    append_head(out, tag, id);
    out.append(R"(,"host":)");
    append_json_string(out, host);
    out.append(R"(,"port":)");
    append_u16(out, port);
    out.push_back('}');
}

template <class Sink>
struct ClientWriter {
    Sink& out;
    void operator()(const Login& m) const {
        out.append(R"({"type":"login","username":)");
        append_json_string(out, m.username);
        out.append(R"(,"password":)");
        append_json_string(out, m.password.view());
        out.append(R"(,"cols":)");
        append_u16(out, m.cols);
        out.append(R"(,"rows":)");
        append_u16(out, m.rows);
        append_resume(out, m.resume);
        if (m.flow) out.append(R"(,"flow":true)");
        if (m.command) {
            out.append(R"(,"command":)");
            append_json_string(out, m.command->text);
            if (m.command->subsystem) out.append(R"(,"subsystem":true)");
            if (m.command->pty) out.append(R"(,"pty":true)");
            if (m.command->text_follows > 0) {
                out.append(R"(,"commandbytes":)");
                append_u64(out, m.command->text_follows);
            }
        }
        if (m.forward) out.append(R"(,"forward":true)");
        if (!m.execute) out.append(R"(,"execute":false)");
        out.push_back('}');
    }
    void operator()(const Open& m) const { append_target(out, "open", m.id, m.host, m.port); }
    void operator()(const Listen& m) const { append_target(out, "listen", m.id, m.host, m.port); }
    template <class Both>
    void operator()(const Both& m) const {
        StreamWriter<Sink>{out}(m);
    }
    void operator()(const Ack& m) const { append_ack(out, m); }
    void operator()(const End&) const { out.append(R"({"type":"end"})"); }
    void operator()(const Eof&) const { out.append(R"({"type":"eof"})"); }
    void operator()(const Resize& m) const {
        out.append(R"({"type":"resize","cols":)");
        append_u16(out, m.cols);
        out.append(R"(,"rows":)");
        append_u16(out, m.rows);
        out.push_back('}');
    }
};

template <class Sink>
struct ServerWriter {
    Sink& out;
    void operator()(const Auth& m) const {
        out.append(m.ok ? R"({"type":"auth","ok":true,"message":)" : R"({"type":"auth","ok":false,"message":)");
        append_json_string(out, m.message);
        append_resume(out, m.resume);
        out.push_back('}');
    }
    void operator()(const Ack& m) const { append_ack(out, m); }
    void operator()(const InputClosed&) const { out.append(R"({"type":"input_closed"})"); }
    void operator()(const Incoming& m) const {
        append_head(out, "open", m.id);
        out.append(R"(,"listener":)");
        append_u64(out, m.listener);
        out.append(R"(,"peer":)");
        append_json_string(out, m.peer);
        out.push_back('}');
    }
    void operator()(const Listening& m) const {
        append_head(out, "listening", m.id);
        out.append(R"(,"port":)");
        append_u16(out, m.port);
        out.push_back('}');
    }
    void operator()(const ListenRefused& m) const { append_refusal(out, "listen_refused", m.id, m.reason); }
    template <class Both>
    void operator()(const Both& m) const {
        StreamWriter<Sink>{out}(m);
    }
    void operator()(const Exit& m) const {
        out.append(R"({"type":"exit","message":)");
        append_json_string(out, m.message);
        if (m.end) {
            out.append(m.end->how == CommandEnd::How::Exited ? R"(,"status":)" : R"(,"signal":)");
            append_u16(out, m.end->number);
        }
        out.push_back('}');
    }
    void operator()(const Error& m) const {
        out.append(R"({"type":"error","message":)");
        append_json_string(out, m.message);
        out.push_back('}');
    }
};

}  // namespace

namespace {
constexpr std::pair<RefusalCause, std::string_view> kRefusalCauseNames[] = {
    {RefusalCause::Denied, "denied"},   {RefusalCause::Unreachable, "unreachable"}, {RefusalCause::Refused, "refused"},
    {RefusalCause::TimedOut, "timeout"}, {RefusalCause::Failed, "failed"}};
}  // namespace

std::string_view refusal_cause_name(RefusalCause cause) noexcept {
    for (const auto& [c, name] : kRefusalCauseNames) {
        if (c == cause) return name;
    }
    return "failed";
}

RefusalCause refusal_cause_of(std::string_view name) noexcept {
    for (const auto& [c, n] : kRefusalCauseNames) {
        if (n == name) return c;
    }
    return RefusalCause::Failed;
}

std::string to_json(const ClientControl& message) {
    std::string out;
    StringSink sink{out};
    std::visit(ClientWriter<StringSink>{sink}, message);
    return out;
}

std::string to_json(const ServerControl& message) {
    std::string out;
    StringSink sink{out};
    std::visit(ServerWriter<StringSink>{sink}, message);
    return out;
}

std::size_t json_size(const ClientControl& message) {
    CountingSink sink;
    std::visit(ClientWriter<CountingSink>{sink}, message);
    return sink.size;
}

std::size_t json_size(const ServerControl& message) {
    CountingSink sink;
    std::visit(ServerWriter<CountingSink>{sink}, message);
    return sink.size;
}

void write_json(const ClientControl& message, char* out) {
    BufferSink sink{out};
    std::visit(ClientWriter<BufferSink>{sink}, message);
}

void write_json(const ServerControl& message, char* out) {
    BufferSink sink{out};
    std::visit(ServerWriter<BufferSink>{sink}, message);
}

namespace {

struct ServerDescriber {
    std::string operator()(const Auth& m) const {
        std::string out = m.ok ? "Auth { ok: true, message: " : "Auth { ok: false, message: ";
        append_debug_quoted(out, m.message);
        return out + " }";
    }
    std::string operator()(const Exit& m) const {
        std::string out = "Exit { message: ";
        append_debug_quoted(out, m.message);
        if (m.end) {
            out += m.end->how == CommandEnd::How::Exited ? ", status: " : ", signal: ";
            out += std::to_string(m.end->number);
        }
        return out + " }";
    }
    std::string operator()(const Error& m) const {
        std::string out = "Error { message: ";
        append_debug_quoted(out, m.message);
        return out + " }";
    }
    std::string operator()(const Ack& m) const { return "Ack { received: " + std::to_string(m.received) + " }"; }
    std::string operator()(const InputClosed&) const { return "InputClosed"; }
    // The forwarding messages, as their JSON: they never end a session,
    // so no user reads them.
    template <class Forwarding>
    std::string operator()(const Forwarding& m) const {
        return to_json(ServerControl{m});
    }
};

}  // namespace

std::string describe(const ServerControl& message) { return std::visit(ServerDescriber{}, message); }

}  // namespace vondik::protocol
