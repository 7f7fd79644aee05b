#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace {

using namespace vondik::protocol;

struct Case {
    std::string json;
    std::string expected;  // describe()-like rendering of the result, or "error: <text>"
};

std::string render(const std::optional<Resume>& resume) {
    if (!resume) return "";
    return " resume(" + std::string(resume->token.view()) + "," + std::to_string(resume->received) + ")";
}

std::string render(const ClientControl& m) {
    if (auto* l = std::get_if<Login>(&m)) {
        return "Login(" + l->username + "," + std::string(l->password.view()) + "," + std::to_string(l->cols) + "," +
               std::to_string(l->rows) + ")" + render(l->resume) + (l->flow ? " flow" : "") +
               (l->command ? " command(" + l->command->text + (l->command->subsystem ? ",subsystem" : "") +
                                 (l->command->pty ? ",pty" : "") +
                                 (l->command->text_follows > 0 ? "," + std::to_string(l->command->text_follows) +
                                                                     " follow"
                                                               : "") +
                                 ")"
                           : "");
    }
    if (std::holds_alternative<Eof>(m)) return "Eof";
    if (auto* a = std::get_if<Ack>(&m)) return "Ack(" + std::to_string(a->received) + ")";
    if (std::holds_alternative<End>(m)) return "End";
    const auto& r = std::get<Resize>(m);
    return "Resize(" + std::to_string(r.cols) + "," + std::to_string(r.rows) + ")";
}

std::string parse_client(const std::string& json) {
    auto r = parse_client_control(json);
    if (!r) return "error: " + std::string(r.error().message());
    return render(*r);
}

std::string parse_server(const std::string& json) {
    auto r = parse_server_control(json);
    if (!r) return "error: " + std::string(r.error().message());
    if (auto* auth = std::get_if<Auth>(&*r)) return describe(*r) + render(auth->resume);
    return describe(*r);
}

class ClientReader : public ::testing::TestWithParam<Case> {};

TEST_P(ClientReader, Reads) { EXPECT_EQ(parse_client(GetParam().json), GetParam().expected) << GetParam().json; }

INSTANTIATE_TEST_SUITE_P(
    Accepted, ClientReader,
    ::testing::Values(
        Case{R"({"type":"resize","cols":80,"rows":24})", "Resize(80,24)"},
        Case{R"({"cols":80,"type":"resize","rows":24})", "Resize(80,24)"},
        Case{R"({"rows":24,"cols":80,"type":"resize"})", "Resize(80,24)"},
        Case{R"({"type":"resize","cols":80,"rows":24,"extra":[1,2]})", "Resize(80,24)"},
        Case{R"({"type":"resize","cols":0,"rows":65535})", "Resize(0,65535)"},
        Case{R"({"type":"resize","cols":-0,"rows":1})", "Resize(0,1)"},
        // Members that are not fields of the chosen alternative are ignored,
        // whatever they hold, nested or not.
        Case{R"({"type":"resize","cols":1,"rows":2,"x":{"type":5,"cols":"no","a":[{"b":[[]]}]},"y":null})",
             "Resize(1,2)"},
        Case{R"({"type":"resize","cols":1,"rows":2,"username":7,"ok":"x","message":[]})", "Resize(1,2)"},
        Case{" \t\r\n{ \"type\" : \"resize\" , \"cols\" : 3 , \"rows\" : 4 } \n\t ", "Resize(3,4)"},
        Case{R"({"type":"login","username":"admin","password":"pw","cols":120,"rows":40})", "Login(admin,pw,120,40)"},
        // The resumption members: a count needs a token to mean anything.
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"","received":0})",
             "Login(a,p,1,2) resume(,0)"},
        Case{
            R"({"received":18446744073709551615,"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"t"})",
            "Login(a,p,1,2) resume(t,18446744073709551615)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"t"})",
             "Login(a,p,1,2) resume(t,0)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"received":5})", "Login(a,p,1,2)"},
        // Flow control's member: a boolean, false when absent.
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":true})", "Login(a,p,1,2) flow"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":false})", "Login(a,p,1,2)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"resume":"","received":0,"flow":true})",
             "Login(a,p,1,2) resume(,0) flow"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"flow":1})",
             "error: invalid type: integer `1`, expected a boolean"},
        // A command's members: "subsystem" and "pty" mean something only
        // beside "command".
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"ls -l"})",
             "Login(a,p,1,2) command(ls -l)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"pty":true,"command":"sftp","subsystem":true})",
             "Login(a,p,1,2) command(sftp,subsystem,pty)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"subsystem":true,"pty":true})",
             "Login(a,p,1,2)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":7})",
             "error: invalid type: integer `7`, expected a string"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"x","pty":"yes"})",
             "error: invalid type: string \"yes\", expected a boolean"},
        // A long command's length: only beside "command".
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"","commandbytes":1048576})",
             "Login(a,p,1,2) command(,1048576 follow)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"commandbytes":5})",
             "Login(a,p,1,2)"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"","commandbytes":-1})",
             "error: invalid value: integer `-1`, expected u64"},
        Case{R"({"type":"login","username":"a","password":"p","cols":1,"rows":2,"command":"","commandbytes":"9"})",
             "error: invalid type: string \"9\", expected u64"},
        Case{R"({"type":"eof"})", "Eof"},
        Case{R"({"type":"ack","received":65536})", "Ack(65536)"}, Case{R"({"type":"end"})", "End"},
        Case{R"({"type":"end","received":"x"})", "End"},
        Case{R"({"type":"resize","cols":1,"rows":2,"resume":"t","received":"x"})", "Resize(1,2)"},
        // Every escape JSON allows is decoded, surrogate pairs included.
        Case{R"({"type":"login","username":"a\"b\\c\/d\b\f\n\r\t","password":"\u00e9\ud83d\ude00","cols":1,"rows":1})",
             "Login(a\"b\\c/d\b\f\n\r\t,\xc3\xa9\xf0\x9f\x98\x80,1,1)"},
        Case{R"({"\u0074ype":"resize","cols":5,"rows":6})", "Resize(5,6)"},
        Case{"{\"type\":\"login\",\"username\":\"\xc3\xbc\",\"password\":\"\",\"cols\":1,\"rows\":1}",
             "Login(\xc3\xbc,,1,1)"}));

INSTANTIATE_TEST_SUITE_P(
    FieldErrors, ClientReader,
    ::testing::Values(
        Case{R"({"type":"resize","cols":80})", "error: missing field `rows`"},
        Case{R"({"type":"login","rows":1,"cols":1})", "error: missing field `username`"},
        Case{R"({"type":"resize","cols":1,"cols":2,"rows":3})", "error: duplicate field `cols`"},
        Case{R"({"type":"resize","cols":-1,"rows":24})", "error: invalid value: integer `-1`, expected u16"},
        Case{R"({"type":"resize","cols":65536,"rows":24})", "error: invalid value: integer `65536`, expected u16"},
        Case{R"({"type":"resize","cols":70000,"rows":24})", "error: invalid value: integer `70000`, expected u16"},
        Case{R"({"type":"resize","cols":99999999999999999999999,"rows":1})",
             "error: invalid value: integer `99999999999999999999999`, expected u16"},
        Case{R"({"type":"resize","cols":1.0,"rows":24})", "error: invalid type: floating point `1.0`, expected u16"},
        Case{R"({"type":"resize","cols":1e2,"rows":24})", "error: invalid type: floating point `100.0`, expected u16"},
        Case{R"({"type":"resize","cols":2.5,"rows":24})", "error: invalid type: floating point `2.5`, expected u16"},
        Case{R"({"type":"resize","cols":"80","rows":24})", "error: invalid type: string \"80\", expected u16"},
        Case{R"({"type":"resize","cols":true,"rows":24})", "error: invalid type: boolean `true`, expected u16"},
        Case{R"({"type":"resize","cols":null,"rows":24})", "error: invalid type: null, expected u16"},
        Case{R"({"type":"resize","cols":{},"rows":24})", "error: invalid type: map, expected u16"},
        Case{R"({"type":"resize","cols":[80],"rows":24})", "error: invalid type: sequence, expected u16"},
        Case{R"({"type":"login","username":1,"password":"p","cols":1,"rows":1})",
             "error: invalid type: integer `1`, expected a string"},
        // Fields are checked in reading order: the first problem wins.
        Case{R"({"type":"resize","rows":"x","cols":-1})", "error: invalid type: string \"x\", expected u16"},
        // A field error is found when the object is complete, before any
        // trailing text is looked at.
        Case{R"({"type":"resize","cols":80} x)", "error: missing field `rows`"}));

INSTANTIATE_TEST_SUITE_P(
    TagErrors, ClientReader,
    ::testing::Values(
        Case{R"({"type":"Resize","cols":80,"rows":24})",
             "error: unknown variant `Resize`, expected `login` or `resize` at line 1 column 16"},
        Case{R"({"cols":80,"rows":24})", "error: missing field `type` at line 1 column 21"},
        Case{"{}", "error: missing field `type` at line 1 column 2"},
        Case{R"({"type":"resize","type":"resize","cols":1,"rows":1})",
             "error: duplicate field `type` at line 1 column 23"},
        Case{R"({"type":5,"cols":1,"rows":1})",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Case{R"({"type":null})", "error: invalid type: null, expected variant identifier at line 1 column 12"},
        Case{R"({"type":["resize"]})", "error: invalid type: sequence, expected variant identifier at line 1 column 9"},
        Case{
            "\"resize\"",
            "error: invalid type: string \"resize\", expected internally tagged enum ClientControl at line 1 column 8"},
        Case{"42",
             "error: invalid type: integer `42`, expected internally tagged enum ClientControl at line 1 column 2"},
        Case{"null", "error: invalid type: null, expected internally tagged enum ClientControl at line 1 column 4"},
        Case{"true",
             "error: invalid type: boolean `true`, expected internally tagged enum ClientControl at line 1 column 4"},
        // The array form is not accepted.
        Case{R"(["resize",80,24])",
             "error: invalid type: sequence, expected internally tagged enum ClientControl at line 1 column 1"}));

INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, ClientReader,
    ::testing::Values(
        Case{"", "error: EOF while parsing a value at line 1 column 0"},
        Case{"   ", "error: EOF while parsing a value at line 1 column 3"},
        Case{"x", "error: expected value at line 1 column 1"},
        Case{"{", "error: EOF while parsing an object at line 1 column 1"},
        Case{R"({"type":"resize","cols":80,"rows":24)", "error: EOF while parsing an object at line 1 column 36"},
        Case{R"({"type":"resize","cols":80,"rows":)", "error: EOF while parsing a value at line 1 column 34"},
        Case{R"({"type":"res)", "error: EOF while parsing a string at line 1 column 12"},
        Case{R"({"a":[1,2)", "error: EOF while parsing a list at line 1 column 9"},
        Case{R"({"type":"resize","cols":80,"rows":24}x)", "error: trailing characters at line 1 column 38"},
        Case{"{\"type\":\"resize\",\"cols\":80,\"rows\":24}\n \n  }", "error: trailing characters at line 3 column 3"},
        Case{R"({"type":"resize","cols":80,"rows":24}{})", "error: trailing characters at line 1 column 38"},
        Case{R"({"type" "resize"})", "error: expected `:` at line 1 column 9"},
        Case{R"({"type":"resize" "cols":1})", "error: expected `,` or `}` at line 1 column 18"},
        Case{R"({"type":"resize",})", "error: trailing comma at line 1 column 18"},
        Case{R"({type:"resize"})", "error: key must be a string at line 1 column 2"},
        Case{R"({"a":[1,]})", "error: trailing comma at line 1 column 9"},
        Case{R"({"a":[1 2]})", "error: expected `,` or `]` at line 1 column 9"},
        Case{R"({"a":})", "error: expected value at line 1 column 6"},
        Case{R"({"a":01})", "error: invalid number at line 1 column 7"},
        Case{R"({"a":1e999})", "error: number out of range at line 1 column 10"},
        Case{"{\"a\":\"x\ty\"}",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        Case{R"({"a":"\x"})", "error: invalid escape at line 1 column 8"},
        Case{R"({"a":"\ud800"})", "error: unexpected end of hex escape at line 1 column 13"},
        // Invalid UTF-8 in the text is a syntax error, not a crash.
        Case{"{\"a\":\"\xff\"}", "error: invalid unicode code point at line 1 column 7"},
        Case{"{\"a\":\"\xc0\xaf\"}", "error: invalid unicode code point at line 1 column 7"},
        Case{"{\"type\":\"resize\",\"cols\":1,\"rows\":1}\xff", "error: trailing characters at line 1 column 36"},
        Case{"{\"a\":1 // c\n}", "error: expected `,` or `}` at line 1 column 8"},
        Case{std::string(200, '[') + std::string(200, ']'),
             "error: invalid type: sequence, expected internally tagged enum ClientControl at line 1 column 1"},
        Case{"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}",
             "error: recursion limit exceeded at line 1 column 133"}));

class ServerReader : public ::testing::TestWithParam<Case> {};

TEST_P(ServerReader, Reads) { EXPECT_EQ(parse_server(GetParam().json), GetParam().expected) << GetParam().json; }

INSTANTIATE_TEST_SUITE_P(
    All, ServerReader,
    ::testing::Values(
        Case{R"({"type":"auth","ok":true,"message":"authenticated"})", "Auth { ok: true, message: \"authenticated\" }"},
        Case{R"({"message":"no","ok":false,"type":"auth"})", "Auth { ok: false, message: \"no\" }"},
        Case{R"({"type":"exit","message":"terminal exited"})", "Exit { message: \"terminal exited\" }"},
        Case{R"({"type":"exit","message":"command exited","status":255})",
             "Exit { message: \"command exited\", status: 255 }"},
        Case{R"({"type":"exit","message":"m","status":1,"signal":9})", "Exit { message: \"m\", signal: 9 }"},
        Case{R"({"type":"exit","message":"m","status":256})", "error: invalid value: integer `256`, expected u8"},
        Case{R"({"type":"exit","message":"m","signal":-1})", "error: invalid value: integer `-1`, expected u8"},
        Case{R"({"type":"auth","ok":true,"message":"authenticated","resume":"9f","received":12})",
             "Auth { ok: true, message: \"authenticated\" } resume(9f,12)"},
        Case{R"({"type":"ack","received":0})", "Ack { received: 0 }"},
        Case{R"({"type":"input_closed"})", "InputClosed"},
        Case{R"({"type":"ack"})", "error: missing field `received`"},
        Case{R"({"type":"ack","received":-1})", "error: invalid value: integer `-1`, expected u64"},
        Case{R"({"type":"ack","received":18446744073709551616})",
             "error: invalid value: integer `18446744073709551616`, expected u64"},
        Case{R"({"type":"ack","received":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
        Case{R"({"type":"auth","ok":true,"message":"m","resume":5})",
             "error: invalid type: integer `5`, expected a string"},
        Case{R"({"type":"error","message":"x","ok":1})", "Error { message: \"x\" }"},
        Case{R"({"type":"auth","ok":1,"message":"m"})", "error: invalid type: integer `1`, expected a boolean"},
        Case{R"({"type":"auth","ok":true})", "error: missing field `message`"},
        Case{R"({"type":"exit"})", "error: missing field `message`"},
        Case{R"({"type":"login","message":"x"})",
             "error: unknown variant `login`, expected one of `auth`, `exit`, `error` at line 1 column 15"},
        Case{
            "\"auth\"",
            "error: invalid type: string \"auth\", expected internally tagged enum ServerControl at line 1 column 6"}));

TEST(JsonReader, LongStringsSurviveWhole) {
    const std::string name(70000, 'n');
    auto r = parse_client_control(R"({"type":"login","username":")" + name + R"(","password":"p","cols":1,"rows":2})");
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Login>(*r).username, name);
}

TEST(JsonReader, WriterOutputReadsBack) {
    const Login login{"quote\" line\nfeed\x01\x1f/\xc3\xa9", "p\\w\t", 65535, 0};
    auto r = parse_client_control(to_json(ClientControl{login}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::get<Login>(*r), login);
    Login long_command{"a", "p", 1, 2};
    long_command.command = RemoteCommand{"", false, false, 1048576};
    auto l = parse_client_control(to_json(ClientControl{long_command}));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(std::get<Login>(*l), long_command);

    const ServerControl err{Error{"bad \"thing\"\r\n\x7f"}};
    auto s = parse_server_control(to_json(err));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, err);
}

}  // namespace
