// Reading control messages from JSON.
//
// Boost.JSON's basic_parser does the strict RFC 8259 work (grammar, escapes,
// surrogate pairs, UTF-8 validation) and calls the handler below for each
// token. The handler applies the message rules as the tokens arrive, so the
// first problem in reading order is the one reported, and stops the parser
// there:
//
//  * "type" may stand anywhere in the top-level object, exactly once, and
//    must name an alternative of the expected union;
//  * members whose names are not fields are ignored whatever their value;
//  * fields are checked when the object is complete: each field once, with
//    the right JSON type, cols and rows integers from 0 to 65535, none
//    missing (the first missing one in declaration order is named); the
//    resumption members are optional, and a byte count is an integer from
//    0 to 2^64 - 1.
//
// Errors about the raw text and about the tag carry " at line L column C"
// (both 1-based, counted in bytes); errors about the fields carry none.

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "control.hpp"
#include "debug_text.hpp"

namespace json = boost::json;

namespace vondik::protocol {
namespace {

// ---------------------------------------------------------------------------
// What the handler remembers of a value

struct Value {
    enum class Kind { String, Integer, Float, Bool, Null, Map, Sequence };
    Kind kind = Kind::Null;
    // String contents, or the literal text of a number. A password passes
    // through here, so it is kept where it is wiped.
    SecretString text;
    double number = 0;
    bool boolean = false;
};

// "integer `70000`", "string \"x\"", "map", ... as in the reader's messages.
std::string unexpected(const Value& v) {
    switch (v.kind) {
    case Value::Kind::String: return "string " + debug_quoted(v.text.view());
    case Value::Kind::Integer: {
        std::string_view t = v.text.view();
        if (t == "-0") t = "0";
        return "integer `" + std::string(t) + "`";
    }
    case Value::Kind::Float: {
        // Shortest text that reads back to the same double, never with an
        // exponent, and with ".0" when it has no fraction: 1e2 is 100.0.
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.number, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return "floating point `" + s + "`";
    }
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Null: return "null";
    case Value::Kind::Map: return "map";
    case Value::Kind::Sequence: return "sequence";
    }
    return "value";
}

// The value of an integer from 0 to `max` (-0 is 0); nullopt when it is
// negative or larger.
std::optional<std::uint64_t> unsigned_value(const Value& v, std::uint64_t max) {
    const std::string_view t = v.text.view();
    if (t == "-0") return 0;
    std::uint64_t value = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec != std::errc{} || r.ptr != t.data() + t.size() || value > max) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------
// The two unions, described as data

enum class Field {
    Username,
    Password,
    Cols,
    Rows,
    Ok,
    Message,
    Resume,
    Received,
    Flow,
    Command,
    Subsystem,
    Pty,
    CommandBytes,
    Status,
    Signal,
    Forward,
    Execute,
    Id,
    Host,
    Port,
    Reason,
    Window,
    Listener,
    Peer,
    Cause
};

constexpr std::string_view field_name(Field f) {
    switch (f) {
    case Field::Username: return "username";
    case Field::Password: return "password";
    case Field::Cols: return "cols";
    case Field::Rows: return "rows";
    case Field::Ok: return "ok";
    case Field::Message: return "message";
    case Field::Resume: return "resume";
    case Field::Received: return "received";
    case Field::Flow: return "flow";
    case Field::Command: return "command";
    case Field::Subsystem: return "subsystem";
    case Field::Pty: return "pty";
    case Field::CommandBytes: return "commandbytes";
    case Field::Status: return "status";
    case Field::Signal: return "signal";
    case Field::Forward: return "forward";
    case Field::Execute: return "execute";
    case Field::Id: return "id";
    case Field::Host: return "host";
    case Field::Port: return "port";
    case Field::Reason: return "reason";
    case Field::Window: return "window";
    case Field::Listener: return "listener";
    case Field::Peer: return "peer";
    case Field::Cause: return "cause";
    }
    return "";
}

std::optional<Field> field_by_name(std::string_view name) {
    for (Field f : {Field::Username, Field::Password, Field::Cols, Field::Rows, Field::Ok, Field::Message,
                    Field::Resume, Field::Received, Field::Flow, Field::Command, Field::Subsystem, Field::Pty,
                    Field::CommandBytes, Field::Status, Field::Signal, Field::Forward, Field::Execute, Field::Id,
                    Field::Host, Field::Port, Field::Reason, Field::Window, Field::Listener, Field::Peer, Field::Cause}) {
        if (field_name(f) == name) return f;
    }
    return std::nullopt;
}

struct Alternative {
    std::string_view tag;
    std::vector<Field> fields;    // declaration order
    std::vector<Field> optional;  // may be absent
};

struct Schema {
    std::string_view name;  // for "expected internally tagged enum NAME"
    std::vector<Alternative> alternatives;
    std::string_view expected_tags;  // for "unknown variant `x`, expected ..."
};

// The forwarding messages both sides send, in the order of both unions'
// last alternatives.
const std::vector<Alternative>& stream_alternatives() {
    static const std::vector<Alternative> a{{"opened", {Field::Id}, {}},
                                            {"refused", {Field::Id, Field::Cause, Field::Reason}, {}},
                                            {"credit", {Field::Id, Field::Received, Field::Window}, {}},
                                            {"shut", {Field::Id}, {}},
                                            {"close", {Field::Id}, {}}};
    return a;
}

std::vector<Alternative> with_streams(std::vector<Alternative> own) {
    const auto& streams = stream_alternatives();
    own.insert(own.end(), streams.begin(), streams.end());
    return own;
}

// The lists of expected tags name the base conversation's messages only: a
// peer that was offered no resumption is told what it may send.
const Schema& client_schema() {
    static const Schema s{
        "ClientControl",
        with_streams({{"login", {Field::Username, Field::Password, Field::Cols, Field::Rows},
                       {Field::Resume, Field::Received, Field::Flow, Field::Command, Field::Subsystem, Field::Pty,
                        Field::CommandBytes, Field::Forward, Field::Execute}},
                      {"resize", {Field::Cols, Field::Rows}, {}},
                      {"ack", {Field::Received}, {}},
                      {"end", {}, {}},
                      {"eof", {}, {}},
                      {"open", {Field::Id, Field::Host, Field::Port}, {}},
                      {"listen", {Field::Id, Field::Host, Field::Port}, {}}}),
        "`login` or `resize`"};
    return s;
}

const Schema& server_schema() {
    static const Schema s{"ServerControl",
                          with_streams({{"auth", {Field::Ok, Field::Message}, {Field::Resume, Field::Received}},
                                        {"exit", {Field::Message}, {Field::Status, Field::Signal}},
                                        {"error", {Field::Message}, {}},
                                        {"ack", {Field::Received}, {}},
                                        {"input_closed", {}, {}},
                                        {"open", {Field::Id, Field::Listener, Field::Peer}, {}},
                                        {"listening", {Field::Id, Field::Port}, {}},
                                        {"listen_refused", {Field::Id, Field::Reason}, {}}}),
                          "one of `auth`, `exit`, `error`"};
    return s;
}

// The checked fields of one message, ready to build the alternative from.
struct Fields {
    std::string username, message;
    SecretString password;
    std::uint16_t cols = 0, rows = 0;
    bool ok = false, flow = false, subsystem = false, pty = false, forward = false, execute = true;
    std::optional<SecretString> resume;
    std::optional<std::string> command;
    std::optional<std::uint8_t> status, signal;
    std::uint64_t received = 0;
    std::uint64_t command_bytes = 0;
    std::uint32_t id = 0, listener = 0;
    std::uint16_t port = 0;
    std::uint64_t window = 0;
    std::string host, reason, peer;
    RefusalCause cause = RefusalCause::Failed;
};

// ---------------------------------------------------------------------------
// The parser's handler

struct Failure {
    std::string message;
    bool positioned;  // append " at line L column C"
    // How far past the parser's offset the offending token ends. The parser
    // stops at the first byte of a literal, on the last byte of a string or
    // bracket, and just past a number.
    std::size_t advance;
};

class Handler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit Handler(const Schema& schema) : schema_(schema) {}

    std::optional<Failure> failure;
    std::optional<std::size_t> alternative;  // index into the schema, once the tag is read
    Fields fields;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        advance_ = 1;
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return container_begin(Value::Kind::Map, ec);
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        advance_ = 1;
        if (--depth_ == 0) return finish(ec);
        return true;
    }

    bool on_array_begin(json::error_code& ec) {
        advance_ = 1;
        if (depth_ == 0) return fail(ec, "invalid type: sequence, expected " + expected_enum(), true);
        return container_begin(Value::Kind::Sequence, ec);
    }

    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        advance_ = 1;
        key_.append(s.data(), s.size());
        role_ = Role::Ignore;
        if (key_ == "type") {
            if (tag_seen_) return fail(ec, "duplicate field `type`", true);
            tag_seen_ = true;
            role_ = Role::Tag;
        } else if (auto f = field_by_name(key_)) {
            role_ = Role::Field;
            field_ = *f;
        }
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (collecting()) scratch_.text.append(std::string_view(s.data(), s.size()));
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (!collecting()) return true;
        scratch_.text.append(std::string_view(s.data(), s.size()));
        scratch_.kind = Value::Kind::String;
        advance_ = 1;
        return scalar(ec);
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        if (collecting()) scratch_.text.append(std::string_view(s.data(), s.size()));
        return true;
    }

    bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) { return number(double(v), s, ec); }
    bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) { return number(double(v), s, ec); }
    bool on_double(double v, json::string_view s, json::error_code& ec) { return number(v, s, ec); }

    bool on_bool(bool b, json::error_code& ec) {
        if (!collecting()) return true;
        scratch_.kind = Value::Kind::Bool;
        scratch_.boolean = b;
        advance_ = b ? 4 : 5;
        return scalar(ec);
    }

    bool on_null(json::error_code& ec) {
        if (!collecting()) return true;
        scratch_.kind = Value::Kind::Null;
        advance_ = 4;
        return scalar(ec);
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Role { Ignore, Tag, Field };
    struct Member {
        Field field;
        Value value;
    };

    // Values at the top level (depth 0) and member values of the top-level
    // object (depth 1) matter; everything nested deeper is skipped.
    bool collecting() const { return depth_ == 0 || (depth_ == 1 && role_ != Role::Ignore); }

    std::string expected_enum() const { return "internally tagged enum " + std::string(schema_.name); }

    bool fail(json::error_code& ec, std::string message, bool positioned) {
        failure = Failure{std::move(message), positioned, advance_};
        ec = json::error::exception;  // any code: the handler's failure is what counts
        return false;
    }

    bool number(double v, json::string_view s, json::error_code& ec) {
        advance_ = 0;
        if (!std::isfinite(v)) {
            scratch_ = Value{};
            return fail(ec, "number out of range", true);
        }
        if (!collecting()) return true;
        scratch_.text.append(std::string_view(s.data(), s.size()));
        const bool integral = scratch_.text.view().find_first_of(".eE") == std::string::npos;
        scratch_.kind = integral ? Value::Kind::Integer : Value::Kind::Float;
        scratch_.number = v;
        return scalar(ec);
    }

    bool container_begin(Value::Kind kind, json::error_code& ec) {
        if (depth_++ == 1 && role_ != Role::Ignore) {
            scratch_.kind = kind;
            --depth_;  // judge it as a value of the top-level object
            const bool ok = scalar(ec);
            ++depth_;
            return ok;
        }
        return true;
    }

    // A complete value where `collecting()` holds.
    bool scalar(json::error_code& ec) {
        Value v = std::move(scratch_);
        scratch_ = Value{};
        if (depth_ == 0) return fail(ec, "invalid type: " + unexpected(v) + ", expected " + expected_enum(), true);
        if (role_ == Role::Tag) return tag(std::move(v), ec);
        members_.push_back(Member{field_, std::move(v)});
        return true;
    }

    bool tag(Value v, json::error_code& ec) {
        if (v.kind != Value::Kind::String) {
            return fail(ec, "invalid type: " + unexpected(v) + ", expected variant identifier", true);
        }
        for (std::size_t i = 0; i < schema_.alternatives.size(); ++i) {
            if (schema_.alternatives[i].tag == v.text.view()) {
                alternative = i;
                return true;
            }
        }
        return fail(
            ec, "unknown variant `" + std::string(v.text.view()) + "`, expected " + std::string(schema_.expected_tags),
            true);
    }

    // The top-level object is complete: check the fields of the alternative.
    bool finish(json::error_code& ec) {
        if (!alternative) return fail(ec, "missing field `type`", true);
        const auto& wanted = schema_.alternatives[*alternative].fields;
        const auto& optional = schema_.alternatives[*alternative].optional;
        const auto known = [&](Field f) {
            return std::find(wanted.begin(), wanted.end(), f) != wanted.end() ||
                   std::find(optional.begin(), optional.end(), f) != optional.end();
        };
        std::vector<Field> seen;
        for (const Member& m : members_) {
            if (!known(m.field)) continue;
            if (std::find(seen.begin(), seen.end(), m.field) != seen.end()) {
                return fail(ec, "duplicate field `" + std::string(field_name(m.field)) + "`", false);
            }
            seen.push_back(m.field);
            if (auto problem = store(m)) return fail(ec, std::move(*problem), false);
        }
        for (Field f : wanted) {
            if (std::find(seen.begin(), seen.end(), f) == seen.end()) {
                return fail(ec, "missing field `" + std::string(field_name(f)) + "`", false);
            }
        }
        return true;
    }

    // Stores one field's value, or says what is wrong with it.
    std::optional<std::string> store(const Member& m) {
        const Value& v = m.value;
        switch (m.field) {
        case Field::Cols:
        case Field::Rows:
        case Field::Port: {
            if (v.kind != Value::Kind::Integer) return "invalid type: " + unexpected(v) + ", expected u16";
            const auto value = unsigned_value(v, 65535);
            if (!value) return "invalid value: " + unexpected(v) + ", expected u16";
            const auto narrow = static_cast<std::uint16_t>(*value);
            (m.field == Field::Cols ? fields.cols : m.field == Field::Rows ? fields.rows : fields.port) = narrow;
            return std::nullopt;
        }
        case Field::Id:
        case Field::Listener: {
            if (v.kind != Value::Kind::Integer) return "invalid type: " + unexpected(v) + ", expected u32";
            const auto value = unsigned_value(v, std::numeric_limits<std::uint32_t>::max());
            if (!value) return "invalid value: " + unexpected(v) + ", expected u32";
            (m.field == Field::Id ? fields.id : fields.listener) = static_cast<std::uint32_t>(*value);
            return std::nullopt;
        }
        case Field::Received:
        case Field::CommandBytes:
        case Field::Window: {
            if (v.kind != Value::Kind::Integer) return "invalid type: " + unexpected(v) + ", expected u64";
            const auto value = unsigned_value(v, std::numeric_limits<std::uint64_t>::max());
            if (!value) return "invalid value: " + unexpected(v) + ", expected u64";
            (m.field == Field::Received ? fields.received
                                        : m.field == Field::Window ? fields.window : fields.command_bytes) = *value;
            return std::nullopt;
        }
        case Field::Status:
        case Field::Signal: {
            if (v.kind != Value::Kind::Integer) return "invalid type: " + unexpected(v) + ", expected u8";
            const auto value = unsigned_value(v, 255);
            if (!value) return "invalid value: " + unexpected(v) + ", expected u8";
            (m.field == Field::Status ? fields.status : fields.signal) = static_cast<std::uint8_t>(*value);
            return std::nullopt;
        }
        case Field::Ok:
        case Field::Flow:
        case Field::Subsystem:
        case Field::Pty:
        case Field::Forward:
        case Field::Execute:
            if (v.kind != Value::Kind::Bool) return "invalid type: " + unexpected(v) + ", expected a boolean";
            switch (m.field) {
            case Field::Ok: fields.ok = v.boolean; break;
            case Field::Flow: fields.flow = v.boolean; break;
            case Field::Subsystem: fields.subsystem = v.boolean; break;
            case Field::Forward: fields.forward = v.boolean; break;
            case Field::Execute: fields.execute = v.boolean; break;
            default: fields.pty = v.boolean; break;
            }
            return std::nullopt;
        case Field::Host:
        case Field::Reason:
        case Field::Peer:
            if (v.kind != Value::Kind::String) return "invalid type: " + unexpected(v) + ", expected a string";
            (m.field == Field::Host ? fields.host : m.field == Field::Reason ? fields.reason : fields.peer) =
                std::string(v.text.view());
            return std::nullopt;
        case Field::Cause:
            if (v.kind != Value::Kind::String) return "invalid type: " + unexpected(v) + ", expected a string";
            fields.cause = refusal_cause_of(v.text.view());
            return std::nullopt;
        case Field::Command:
            if (v.kind != Value::Kind::String) return "invalid type: " + unexpected(v) + ", expected a string";
            fields.command = std::string(v.text.view());
            return std::nullopt;
        case Field::Username:
        case Field::Password:
        case Field::Message:
        case Field::Resume: {
            if (v.kind != Value::Kind::String) return "invalid type: " + unexpected(v) + ", expected a string";
            if (m.field == Field::Password) {
                fields.password = v.text;
            } else if (m.field == Field::Resume) {
                fields.resume = v.text;
            } else {
                (m.field == Field::Username ? fields.username : fields.message) = std::string(v.text.view());
            }
            return std::nullopt;
        }
        }
        return std::nullopt;
    }

    const Schema& schema_;
    int depth_ = 0;
    bool tag_seen_ = false;
    Role role_ = Role::Ignore;
    Field field_ = Field::Username;
    std::string key_;
    std::size_t advance_ = 0;
    Value scratch_;
    std::vector<Member> members_;
};

// ---------------------------------------------------------------------------
// Syntax error texts

// " at line L column C" for the byte offset `index` (columns count the bytes
// since the last line feed, so the byte at offset i has column i + 1).
std::string position(std::string_view text, std::size_t index) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// What the accepted prefix of the text says about where the reader stopped.
struct Context {
    bool in_string = false;
    bool after_backslash = false;       // a backslash escape was under way
    bool after_lead_surrogate = false;  // the last escape was \uD800..\uDBFF
    bool string_was_key = false;        // the last string was an object key
    char last = 0;                      // last significant byte outside strings
    char container = 0;                 // '{', '[' or 0 at the top level
    bool token_complete = true;         // false inside a number or word
};

Context scan(std::string_view text, std::size_t end) {
    Context c;
    std::vector<char> stack;
    std::string word;
    for (std::size_t i = 0; i < end && i < text.size(); ++i) {
        const char ch = text[i];
        if (c.in_string) {
            if (c.after_backslash) {
                c.after_backslash = false;
                if (ch == 'u' && i + 4 < end + 1 && i + 4 < text.size()) {
                    const std::string_view hex = text.substr(i + 1, 4);
                    unsigned v = 0;
                    const auto r = std::from_chars(hex.data(), hex.data() + 4, v, 16);
                    c.after_lead_surrogate = r.ptr == hex.data() + 4 && v >= 0xD800 && v <= 0xDBFF;
                    i += 4;
                } else {
                    c.after_lead_surrogate = false;
                }
            } else if (ch == '\\') {
                c.after_backslash = true;
            } else if (ch == '"') {
                c.in_string = false;
                c.last = '"';
                c.token_complete = true;
            } else {
                c.after_lead_surrogate = false;
            }
            continue;
        }
        switch (ch) {
        case ' ':
        case '\t':
        case '\n':
        case '\r': continue;
        case '"':
            c.in_string = true;
            c.after_lead_surrogate = false;
            c.string_was_key = !stack.empty() && stack.back() == '{' && (c.last == '{' || c.last == ',');
            continue;
        case '{':
        case '[': stack.push_back(ch); break;
        case '}':
        case ']':
            if (!stack.empty()) stack.pop_back();
            break;
        default: break;
        }
        c.last = ch;
        const bool word_char =
            (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'E';
        if (word_char) {
            word.push_back(ch);
            const char b = word.back();
            c.token_complete = word == "true" || word == "false" || word == "null" || (b >= '0' && b <= '9');
        } else {
            word.clear();
            c.token_complete = true;
        }
    }
    c.container = stack.empty() ? 0 : stack.back();
    return c;
}

std::string syntax_message(std::string_view text, std::size_t n, const json::error_code& ec) {
    if (ec == json::error::too_deep) return "recursion limit exceeded";
    if (ec == json::error::exponent_overflow) return "number out of range";
    const Context c = scan(text, n);
    if (ec == json::error::incomplete) {
        if (c.in_string) return "EOF while parsing a string";
        if (c.container == 0 || c.last == ':' || c.last == ',' || !c.token_complete) return "EOF while parsing a value";
        return c.container == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    const unsigned char ch = n < text.size() ? static_cast<unsigned char>(text[n]) : 0;
    if (c.in_string) {
        if (c.after_backslash || ec == json::error::expected_hex_digit) return "invalid escape";
        if (ec == json::error::illegal_leading_surrogate) return "lone leading surrogate in hex escape";
        if (c.after_lead_surrogate || ec == json::error::illegal_trailing_surrogate ||
            ec == json::error::expected_utf16_escape) {
            return "unexpected end of hex escape";
        }
        if (ch < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
        return "invalid unicode code point";
    }
    const bool digit = ch >= '0' && ch <= '9';
    if (!c.token_complete) return digit ? "invalid number" : "expected value";
    if (digit && n > 0 && text[n - 1] >= '0' && text[n - 1] <= '9') return "invalid number";  // a leading zero
    switch (c.last) {
    case 0:
    case ':':
    case '[': return "expected value";
    case '{': return "key must be a string";
    case ',':
        if (c.container == '{') return ch == '}' ? "trailing comma" : "key must be a string";
        return ch == ']' ? "trailing comma" : "expected value";
    case '"':
        if (c.string_was_key) return "expected `:`";
        break;
    default: break;
    }
    return c.container == '{' ? "expected `,` or `}`" : "expected `,` or `]`";
}

// ---------------------------------------------------------------------------

// Runs the parser over the whole text; on success the handler holds the tag
// and the checked fields.
std::optional<vondik::Error> run(std::string_view text, json::basic_parser<Handler>& parser) {
    json::error_code ec;
    const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    Handler& h = parser.handler();
    if (h.failure) {
        std::string msg = std::move(h.failure->message);
        if (h.failure->positioned) msg += position(text, std::min(text.size(), n + h.failure->advance));
        return vondik::Error::msg(std::move(msg));
    }
    if (ec) {
        // EOF errors point just past the end; others at the offending byte.
        const std::size_t at = ec == json::error::incomplete ? text.size() : std::min(text.size(), n + 1);
        return vondik::Error::msg(syntax_message(text, n, ec) + position(text, at));
    }
    if (n < text.size()) return vondik::Error::msg("trailing characters" + position(text, n + 1));
    return std::nullopt;
}

// The resumption members of a Login or an Auth: present with "resume" (a
// count alone means nothing).
std::optional<Resume> resume_of(Fields& f) {
    if (!f.resume) return std::nullopt;
    return Resume{std::move(*f.resume), f.received};
}

// A Login's command: present with "command" (the other two members alone
// mean nothing).
std::optional<RemoteCommand> command_of(Fields& f) {
    if (!f.command) return std::nullopt;
    return RemoteCommand{std::move(*f.command), f.subsystem, f.pty, f.command_bytes};
}

// An Exit's command end: the signal when both are given.
std::optional<CommandEnd> end_of(const Fields& f) {
    if (f.signal) return CommandEnd{CommandEnd::How::Killed, *f.signal};
    if (f.status) return CommandEnd{CommandEnd::How::Exited, *f.status};
    return std::nullopt;
}

// One of the forwarding messages both sides send, by its place among
// stream_alternatives().
template <class Union>
Union stream_message(std::size_t place, Fields& f) {
    switch (place) {
    case 0: return Union{Opened{f.id}};
    case 1: return Union{Refused{f.id, f.cause, std::move(f.reason)}};
    case 2: return Union{Credit{f.id, f.received, f.window}};
    case 3: return Union{Shut{f.id}};
    default: return Union{Close{f.id}};
    }
}

json::parse_options reader_options() {
    json::parse_options opt;
    opt.max_depth = 128;
    opt.allow_comments = false;
    opt.allow_trailing_commas = false;
    opt.allow_invalid_utf8 = false;
    return opt;
}

}  // namespace

vondik::Result<ClientControl> parse_client_control(std::string_view text) {
    json::basic_parser<Handler> parser(reader_options(), client_schema());
    if (auto err = run(text, parser)) return std::move(*err);
    Handler& h = parser.handler();
    Fields& f = h.fields;
    switch (*h.alternative) {
    case 0:
        return ClientControl{Login{std::move(f.username), std::move(f.password), f.cols, f.rows, resume_of(f), f.flow,
                                   command_of(f), f.forward, f.execute}};
    case 1: return ClientControl{Resize{f.cols, f.rows}};
    case 2: return ClientControl{Ack{f.received}};
    case 3: return ClientControl{End{}};
    case 4: return ClientControl{Eof{}};
    case 5: return ClientControl{Open{f.id, std::move(f.host), f.port}};
    case 6: return ClientControl{Listen{f.id, std::move(f.host), f.port}};
    default: return stream_message<ClientControl>(*h.alternative - 7, f);
    }
}

vondik::Result<ServerControl> parse_server_control(std::string_view text) {
    json::basic_parser<Handler> parser(reader_options(), server_schema());
    if (auto err = run(text, parser)) return std::move(*err);
    Handler& h = parser.handler();
    Fields& f = h.fields;
    switch (*h.alternative) {
    case 0: return ServerControl{Auth{f.ok, std::move(f.message), resume_of(f)}};
    case 1: return ServerControl{Exit{std::move(f.message), end_of(f)}};
    case 2: return ServerControl{Error{std::move(f.message)}};
    case 3: return ServerControl{Ack{f.received}};
    case 4: return ServerControl{InputClosed{}};
    case 5: return ServerControl{Incoming{f.id, f.listener, std::move(f.peer)}};
    case 6: return ServerControl{Listening{f.id, f.port}};
    case 7: return ServerControl{ListenRefused{f.id, std::move(f.reason)}};
    default: return stream_message<ServerControl>(*h.alternative - 8, f);
    }
}

}  // namespace vondik::protocol
