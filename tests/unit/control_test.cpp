#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vondik::protocol;

TEST(ControlWriter, ClientMessages) {
    EXPECT_EQ(to_json(ClientControl{Resize{80, 24}}), R"({"type":"resize","cols":80,"rows":24})");
    EXPECT_EQ(to_json(ClientControl{Resize{0, 65535}}), R"({"type":"resize","cols":0,"rows":65535})");
    EXPECT_EQ(to_json(ClientControl{Login{"admin", "secret", 120, 40}}),
              R"({"type":"login","username":"admin","password":"secret","cols":120,"rows":40})");
    // A resumable session's members come last, only when there are any.
    EXPECT_EQ(
        to_json(ClientControl{Login{"admin", "secret", 120, 40, Resume{"", 0}}}),
        R"({"type":"login","username":"admin","password":"secret","cols":120,"rows":40,"resume":"","received":0})");
    EXPECT_EQ(
        to_json(ClientControl{Login{"a", "p", 1, 2, Resume{"ab01", 18446744073709551615u}}}),
        R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"ab01","received":18446744073709551615})");
    // Flow control's member after them.
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, std::nullopt, true}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":true})");
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, Resume{"", 0}, true}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"","received":0,"flow":true})");
    EXPECT_EQ(to_json(ClientControl{Ack{1048576}}), R"({"type":"ack","received":1048576})");
    EXPECT_EQ(to_json(ClientControl{End{}}), R"({"type":"end"})");
    // A command's members last; its booleans only when true.
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, std::nullopt, true, RemoteCommand{"ls \"x\"", false, false}}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":true,"command":"ls \"x\""})");
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, std::nullopt, false, RemoteCommand{"sftp", true, false}}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"sftp","subsystem":true})");
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, std::nullopt, false, RemoteCommand{"top", false, true}}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"top","pty":true})");
    // A long command's length after the others, only when text follows.
    EXPECT_EQ(to_json(ClientControl{Login{"a", "p", 1, 2, std::nullopt, true, RemoteCommand{"", false, true, 200000}}}),
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":true,"command":"","pty":true,"commandbytes":200000})");
    EXPECT_EQ(to_json(ClientControl{Eof{}}), R"({"type":"eof"})");
}

TEST(ControlWriter, ServerMessages) {
    EXPECT_EQ(to_json(ServerControl{Auth{true, "authenticated"}}),
              R"({"type":"auth","ok":true,"message":"authenticated"})");
    EXPECT_EQ(to_json(ServerControl{Auth{false, "invalid username or password"}}),
              R"({"type":"auth","ok":false,"message":"invalid username or password"})");
    const std::string exit = to_json(ServerControl{Exit{"terminal exited"}});
    EXPECT_EQ(exit, R"({"type":"exit","message":"terminal exited"})");
    EXPECT_EQ(exit.size(), 43u);
    EXPECT_EQ(to_json(ServerControl{Error{"x"}}), R"({"type":"error","message":"x"})");
    EXPECT_EQ(to_json(ServerControl{Auth{true, "authenticated", Resume{"ff", 7}}}),
              R"({"type":"auth","ok":true,"message":"authenticated","resume":"ff","received":7})");
    EXPECT_EQ(to_json(ServerControl{Ack{0}}), R"({"type":"ack","received":0})");
    EXPECT_EQ(to_json(ServerControl{InputClosed{}}), R"({"type":"input_closed"})");
    EXPECT_EQ(to_json(ServerControl{Exit{"command exited", CommandEnd{CommandEnd::How::Exited, 42}}}),
              R"({"type":"exit","message":"command exited","status":42})");
    EXPECT_EQ(to_json(ServerControl{Exit{"command exited", CommandEnd{CommandEnd::How::Killed, 15}}}),
              R"({"type":"exit","message":"command exited","signal":15})");
}

// json_size counts exactly what write_json writes, which is to_json's text.
template <class Control>
void expect_exact_size(const Control& m) {
    const std::string json = to_json(m);
    ASSERT_EQ(json_size(m), json.size()) << json;
    std::string written(json.size(), '\0');
    write_json(m, written.data());
    EXPECT_EQ(written, json);
}

// The forwarding messages: written as shown, read back the same by the other
// side's reader, whichever side sends them.
TEST(ControlWriter, ForwardingMessagesAndTheirReadingBack) {
    struct ClientRow {
        ClientControl message;
        std::string json;
    };
    for (const auto& row : std::vector<ClientRow>{
             {Login{"a", "p", 1, 2, std::nullopt, true, std::nullopt, true, false},
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":true,"forward":true,"execute":false})"},
             {Login{"a", "p", 1, 2, std::nullopt, false, RemoteCommand{"ls", false, false}, true, true},
              R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"ls","forward":true})"},
             {Open{1, "db.internal", 5432}, R"({"type":"open","id":1,"host":"db.internal","port":5432})"},
             {Open{4294967295u, "::1", 0}, R"({"type":"open","id":4294967295,"host":"::1","port":0})"},
             {Listen{7, "", 8080}, R"({"type":"listen","id":7,"host":"","port":8080})"},
             {Opened{2}, R"({"type":"opened","id":2})"},
             {Refused{2, RefusalCause::Refused, "connection refused"},
              R"({"type":"refused","id":2,"cause":"refused","reason":"connection refused"})"},
             {Refused{4, RefusalCause::Denied, "no"}, R"({"type":"refused","id":4,"cause":"denied","reason":"no"})"},
             {Credit{3, 18446744073709551615u, 262144},
              R"({"type":"credit","id":3,"received":18446744073709551615,"window":262144})"},
             {Shut{5}, R"({"type":"shut","id":5})"},
             {Close{5}, R"({"type":"close","id":5})"},
         }) {
        EXPECT_EQ(to_json(row.message), row.json);
        expect_exact_size(row.message);
        const auto back = parse_client_control(row.json);
        ASSERT_TRUE(back) << row.json << ": " << back.error().message();
        EXPECT_EQ(*back, row.message) << row.json;
    }
    struct ServerRow {
        ServerControl message;
        std::string json;
    };
    for (const auto& row : std::vector<ServerRow>{
             {Incoming{2, 7, "127.0.0.1:51234"}, R"({"type":"open","id":2,"listener":7,"peer":"127.0.0.1:51234"})"},
             {Listening{7, 40123}, R"({"type":"listening","id":7,"port":40123})"},
             {ListenRefused{7, "no \"x\""}, R"({"type":"listen_refused","id":7,"reason":"no \"x\""})"},
             {Opened{1}, R"({"type":"opened","id":1})"},
             {Refused{1, RefusalCause::Unreachable, "r"}, R"({"type":"refused","id":1,"cause":"unreachable","reason":"r"})"},
             {Refused{1, RefusalCause::TimedOut, "r"}, R"({"type":"refused","id":1,"cause":"timeout","reason":"r"})"},
             {Refused{1, RefusalCause::Failed, "r"}, R"({"type":"refused","id":1,"cause":"failed","reason":"r"})"},
             {Credit{1, 0, 65536}, R"({"type":"credit","id":1,"received":0,"window":65536})"},
             {Shut{1}, R"({"type":"shut","id":1})"},
             {Close{1}, R"({"type":"close","id":1})"},
         }) {
        EXPECT_EQ(to_json(row.message), row.json);
        expect_exact_size(row.message);
        const auto back = parse_server_control(row.json);
        ASSERT_TRUE(back) << row.json << ": " << back.error().message();
        EXPECT_EQ(*back, row.message) << row.json;
    }
}

TEST(ControlReader, ForwardingMessagesAreChecked) {
    struct Row {
        std::string json;
        std::string error;
    };
    for (const auto& row : std::vector<Row>{
             {R"({"type":"open","id":1,"host":"h"})", "missing field `port`"},
             {R"({"type":"open","id":4294967296,"host":"h","port":1})",
              "invalid value: integer `4294967296`, expected u32"},
             {R"({"type":"open","id":-1,"host":"h","port":1})", "invalid value: integer `-1`, expected u32"},
             {R"({"type":"listen","id":1,"host":"h","port":65536})", "invalid value: integer `65536`, expected u16"},
             {R"({"type":"credit","id":1,"received":1})", "missing field `window`"},
             {R"({"type":"refused","id":1,"cause":"refused","reason":3})",
              "invalid type: integer `3`, expected a string"},
             {R"({"type":"refused","id":1,"reason":"r"})", "missing field `cause`"},
             {R"({"type":"shut","id":1,"id":2})", "duplicate field `id`"},
             {R"({"type":"login","username":"u","password":"p","cols":1,"rows":1,"execute":"no"})",
              "invalid type: string \"no\", expected a boolean"},
         }) {
        const auto parsed = parse_client_control(row.json);
        ASSERT_FALSE(parsed) << row.json;
        EXPECT_EQ(parsed.error().message(), row.error) << row.json;
    }
    // A cause a later peer may add reads as a failure, with its reason.
    const ServerControl unknown_cause = Refused{1, RefusalCause::Failed, "r"};
    const auto read_unknown = parse_server_control(R"({"type":"refused","id":1,"cause":"quota","reason":"r"})");
    ASSERT_TRUE(read_unknown);
    EXPECT_EQ(*read_unknown, unknown_cause);
    // The server's open names a listener and a peer, not a target.
    EXPECT_FALSE(parse_server_control(R"({"type":"open","id":2,"host":"h","port":1})"));
    // A Login without the members asks for no forwarding and runs the shell.
    const auto login = parse_client_control(R"({"type":"login","username":"u","password":"p","cols":1,"rows":1})");
    ASSERT_TRUE(login);
    EXPECT_FALSE(std::get<Login>(*login).forward);
    EXPECT_TRUE(std::get<Login>(*login).execute);
}

TEST(ControlWriter, SizesAreExactForEveryMessage) {
    for (const ClientControl& m : {ClientControl{Login{"u", "p", 1, 2, Resume{"t", 99}}}, ClientControl{Resize{3, 4}},
                                   ClientControl{Ack{12345}}, ClientControl{End{}}, ClientControl{Eof{}},
                                   ClientControl{Login{"u", "p", 1, 2, std::nullopt, true, RemoteCommand{"c", true, true}}}}) {
        expect_exact_size(m);
    }
    for (const ServerControl& m : {ServerControl{Auth{true, "authenticated", Resume{"t", 1}}}, ServerControl{Exit{"e"}},
                                   ServerControl{Error{"x"}}, ServerControl{Ack{0}}, ServerControl{InputClosed{}},
                                   ServerControl{Exit{"e", CommandEnd{CommandEnd::How::Killed, 255}}}}) {
        expect_exact_size(m);
    }
}

TEST(ControlWriter, StringEscapes) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"sl/ash", R"("sl/ash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(to_json(ServerControl{Exit{r.in}}), R"({"type":"exit","message":)" + r.out + "}") << r.out;
    }
    EXPECT_EQ(to_json(ClientControl{Login{"a\"\nb", "", 1, 2}}),
              R"({"type":"login","username":"a\"\nb","password":"","cols":1,"rows":2})");
}

TEST(NormalizeSize, ZeroBecomesOne) {
    struct Row {
        std::uint16_t cols, rows, want_cols, want_rows;
    };
    const Row rows[] = {{0, 0, 1, 1}, {0, 50, 1, 50}, {80, 0, 80, 1}, {1, 65535, 1, 65535}, {65535, 24, 65535, 24}};
    for (const auto& r : rows) {
        const auto [c, w] = normalize_size(r.cols, r.rows);
        EXPECT_EQ(c, r.want_cols);
        EXPECT_EQ(w, r.want_rows);
    }
}

TEST(Describe, ServerMessages) {
    EXPECT_EQ(describe(Auth{true, "authenticated"}), R"(Auth { ok: true, message: "authenticated" })");
    EXPECT_EQ(describe(Auth{false, "no"}), R"(Auth { ok: false, message: "no" })");
    EXPECT_EQ(describe(Exit{"terminal exited"}), R"(Exit { message: "terminal exited" })");
    EXPECT_EQ(describe(Exit{"command exited", CommandEnd{CommandEnd::How::Exited, 3}}),
              R"(Exit { message: "command exited", status: 3 })");
    EXPECT_EQ(describe(Error{"x"}), R"(Error { message: "x" })");
    EXPECT_EQ(describe(Error{"it's \"q\"\n"}), R"(Error { message: "it's \"q\"\n" })");
}

}  // namespace
