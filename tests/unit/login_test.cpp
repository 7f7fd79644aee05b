#include "net/login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/step_texts.hpp"
#include "protocol/offer.hpp"
#include "protocol/packet.hpp"

namespace {

using namespace vondik;
using protocol::Login;
using protocol::Offer;
using protocol::RemoteCommand;

Login with_command(std::string text, bool subsystem = false) {
    Login login{"admin", SecretString("secret"), 80, 24};
    login.command = RemoteCommand{std::move(text), subsystem, false};
    return login;
}

// The Login's packet with the command in it, less the command: what the
// text may take of the packet.
std::size_t room_in_login() {
    return protocol::kMaxPacket - protocol::encode_control(protocol::ClientControl{with_command("")}).size();
}

// A command goes in the Login whenever the Login fits in one packet, as it
// always did; a longer one follows it where the server offers that, up to
// the server's bound; else the error names the limit.
TEST(PlaceCommandText, InTheLoginWhenItFitsAfterItWhereOfferedElseAnErrorNamingTheLimit) {
    Offer old_server;
    old_server.commands = true;
    Offer server = old_server;
    server.command_bytes = protocol::kMaxCommandBytes;
    struct Case {
        std::string what;
        Login login;
        Offer offer;
        std::size_t follows;  // the text after the Login; 0: in it
        std::string error;    // what the error says; empty: none
    };
    const std::size_t fits = room_in_login();
    const std::vector<Case> cases{
        {"no command", Login{"admin", SecretString("secret"), 80, 24}, server, 0, ""},
        {"a short command", with_command("ls -l"), server, 0, ""},
        {"the longest that fits", with_command(std::string(fits, 'A')), server, 0, ""},
        {"the longest that fits, to a server without long commands", with_command(std::string(fits, 'A')), old_server,
         0, ""},
        {"one byte more", with_command(std::string(fits + 1, 'A')), server, fits + 1, ""},
        // Escaped, a short text can outgrow the packet.
        {"control characters", with_command(std::string(fits / 6 + 1, '\x01')), server, fits / 6 + 1, ""},
        {"1 MiB", with_command(std::string(protocol::kMaxCommandBytes, 'A')), server, protocol::kMaxCommandBytes, ""},
        {"beyond the server's bound", with_command(std::string(protocol::kMaxCommandBytes + 1, 'A')), server, 0,
         "the command is too long: 1048577 bytes, where the server takes at most 1048576"},
        {"a server without long commands", with_command(std::string(100000, 'A')), old_server, 0,
         "the command is too long for this server: 100000 bytes, where its login message, which carries the "
         "command, holds at most 65519 (the server takes no longer commands)"},
    };
    for (auto c : cases) {
        const std::string text = c.login.command ? c.login.command->text : "";
        auto placed = net::place_command_text(c.login, c.offer);
        if (!c.error.empty()) {
            ASSERT_FALSE(placed) << c.what;
            EXPECT_EQ(placed.error().message(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(placed) << c.what << ": " << placed.error().message();
        if (c.follows == 0) {
            EXPECT_EQ(*placed, "") << c.what;
            if (c.login.command) EXPECT_EQ(c.login.command->text, text) << c.what;
            if (c.login.command) EXPECT_EQ(c.login.command->text_follows, 0u) << c.what;
            continue;
        }
        EXPECT_EQ(*placed, text) << c.what;
        EXPECT_EQ(c.login.command->text, "") << c.what;
        EXPECT_EQ(c.login.command->text_follows, c.follows) << c.what;
        EXPECT_LE(protocol::encode_control(protocol::ClientControl{c.login}).size(), protocol::kMaxPacket) << c.what;
    }
}

TEST(PlaceCommandText, TheServersRefusalNamesTheBoundItOffers) {
    EXPECT_NE(net::auth_text(net::AuthAnswer::CommandTooLong).find(std::to_string(protocol::kMaxCommandBytes)),
              std::string::npos);
}

}  // namespace
