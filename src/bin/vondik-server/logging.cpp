#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ascii.hpp"
#include "protocol/utf8.hpp"
#include "source_address.hpp"

namespace vondik::server::log {
namespace {

std::shared_ptr<spdlog::logger>& logger() {
    static std::shared_ptr<spdlog::logger> instance;
    return instance;
}

Level current_level = Level::Error;

std::optional<Level> parse_level(std::string_view s) {
    const std::string lower = ascii_lower(s);
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::err;
}

// Upper-case level names padded to five columns: " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "ERROR";
        switch (msg.level) {
        case spdlog::level::trace: name = "TRACE"; break;
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = " INFO"; break;
        case spdlog::level::warn: name = " WARN"; break;
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

Level filter_level(std::optional<std::string_view> directives) {
    if (!directives) return Level::Error;
    std::optional<Level> global;
    std::optional<Level> ours;
    std::string_view rest = *directives;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view d = trim_blanks(rest.substr(0, comma));
        if (const auto eq = d.find('='); eq != std::string_view::npos) {
            const std::string_view target = trim_blanks(d.substr(0, eq));
            if (auto l = parse_level(trim_blanks(d.substr(eq + 1)))) {
                // A directive names a target or a prefix of its module path.
                if (target == kTarget ||
                    (target.size() < kTarget.size() && kTarget.substr(0, target.size()) == target &&
                     kTarget[target.size()] == ':')) {
                    ours = l;
                }
            }
        } else if (auto l = parse_level(d)) {
            global = l;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ours) return *ours;
    if (global) return *global;
    return Level::Error;
}

void install() {
    const char* directives = std::getenv("VONDIK_LOG");
    current_level = filter_level(directives ? std::optional<std::string_view>(directives) : std::nullopt);

    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    const char* no_color = std::getenv("NO_COLOR");
    sink->set_color_mode(no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never
                                                                  : spdlog::color_mode::always);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ vondik_server: %v");
    sink->set_formatter(std::move(formatter));

    auto l = std::make_shared<spdlog::logger>(std::string(kTarget), sink);
    l->set_level(to_spdlog(current_level));
    // A supervisor or tee must see each event as it happens.
    l->flush_on(spdlog::level::trace);
    logger() = std::move(l);
}

bool enabled(Level level) { return level != Level::Off && level >= current_level && current_level != Level::Off; }

std::string escape_field(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        const auto d = protocol::decode_utf8(value);
        if (d.length == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(value[0]));
            out += buf;
            value.remove_prefix(1);
            continue;
        }
        const std::uint32_t cp = d.code_point;
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
        } else {
            out.append(value.substr(0, d.length));
        }
        value.remove_prefix(d.length);
    }
    return out;
}

void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
    event(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level) || !logger()) return;
    std::string line(message);
    for (const Field& f : fields) {
        line += ' ';
        line.append(f.name);
        line += '=';
        line += escape_field(f.value);
    }
    logger()->log(to_spdlog(level), "{}", line);
}

}  // namespace vondik::server::log

namespace vondik::server::log {

void peer_event(Level level, std::string_view message, const Peer& peer, std::initializer_list<Field> fields) {
    if (!enabled(level)) return;
    const std::string who = peer.peer_text();
    const std::string proxy = peer.proxy_text();
    std::vector<Field> all;
    all.reserve(fields.size() + 2);
    all.push_back({"peer", who});
    if (!proxy.empty()) all.push_back({"proxy", proxy});
    all.insert(all.end(), fields.begin(), fields.end());
    event(level, message, std::span<const Field>(all));
}

}  // namespace vondik::server::log
