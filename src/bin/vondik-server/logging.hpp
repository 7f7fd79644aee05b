#pragma once
// The server's log: one line per event on standard output,
//
//   2026-12-15T17:00:00.123456Z  WARN vondik_server: client session ended peer=127.0.0.1:50000 error=...
//
// UTC timestamp, level, target, message, then name=value fields. Colours
// unless NO_COLOR is set to a non-empty value. Which events are written is
// read once at start-up from VONDIK_LOG: comma-separated directives, each a
// level (trace, debug, info, warn, error, off) or target=level; errors only
// when it is unset, empty or holds no valid directive. Every line is flushed
// as it is written, also into a pipe or a file.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vondik::server::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view kTarget = "vondik_server";

// The level VONDIK_LOG admits for our target (exposed for tests).
[[nodiscard]] Level filter_level(std::optional<std::string_view> directives);

// Installs the logger from the environment. Call once, before any session.
void install();

[[nodiscard]] bool enabled(Level level);

struct Field {
    std::string_view name;
    std::string_view value;
};

// Writes one event. Field values are written with control characters escaped
// (\n, \r, \t, \u{..}), so text that came from a peer cannot start a line of
// its own.
void event(Level level, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view message, std::span<const Field> fields);

// The escaping used for field values (exposed for tests).
[[nodiscard]] std::string escape_field(std::string_view value);

}  // namespace vondik::server::log

namespace vondik::server {

struct Peer;

namespace log {

// An event about one connection: peer=<client> first and, behind a trusted
// proxy, proxy=<connection>, then `fields`.
void peer_event(Level level, std::string_view message, const Peer& peer, std::initializer_list<Field> fields = {});

}  // namespace log
}  // namespace vondik::server
