// The real vondik-server against guessing and floods: penalties by source
// (behind a trusted proxy too), forged forwarding headers, and the cap on
// connections waiting for their login.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik;
using namespace vondik::test;
using protocol::Auth;
using protocol::ServerControl;

const ServerControl kRejected{Auth{false, "invalid username or password"}};
const ServerControl kAccepted{Auth{true, "authenticated"}};

// A login through a proxy on loopback that forwards `client`, from `local`.
ServerControl login_as(int port, const std::string& client, const std::string& password,
                       const std::string& local = "127.0.0.1") {
    Peer peer(port, local);
    peer.add_upgrade_header("X-Forwarded-For", client);
    return peer.login("admin", password, 80, 24, "k");
}

// `n` failed logins at once (each waits out its pause in parallel).
void fail_logins(int port, const std::string& client, int n, const std::string& local = "127.0.0.1") {
    std::vector<std::future<ServerControl>> replies;
    for (int i = 0; i < n; ++i) {
        replies.push_back(std::async(std::launch::async, [=] { return login_as(port, client, "guess", local); }));
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), kRejected);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ServerDefences, AGuessingSourceBehindATrustedProxyIsRefusedWhileAnotherLogsIn) {
    ServerProcess server({"--e2ee-key", "k", "--trusted-proxy", "127.0.0.1"});
    fail_logins(server.port(), "203.0.113.7", 4);

    // Its next connection gets no further than the upgrade request.
    Peer refused(server.port());
    refused.add_upgrade_header("X-Forwarded-For", "198.51.100.99, 203.0.113.7");
    std::string retry_after;
    EXPECT_EQ(refused.try_upgrade(&retry_after), 429);
    EXPECT_FALSE(retry_after.empty());

    // Another client behind the same proxy logs in.
    EXPECT_EQ(login_as(server.port(), "198.51.100.2", "secret"), kAccepted);

    // Every failure is a line with the client's address, its proxy and the
    // user name; the refusal only at the debug level.
    ASSERT_TRUE(eventually([&] { return count_of(server.log(), "client session ended peer=203.0.113.7 ") == 4; }))
        << server.log();
    EXPECT_TRUE(std::regex_search(server.log(), std::regex("client session ended peer=203\\.0\\.113\\.7 "
                                                           "proxy=127\\.0\\.0\\.1:[0-9]+ error=\"?authentication "
                                                           "failed for user \\\\?\"admin")))
        << server.log();
    EXPECT_TRUE(server.wait_for_log("authenticated peer=198.51.100.2 proxy=127.0.0.1:"));
}

// Attempts are charged as they begin: a source that opens many connections
// at once gets no more attempts in flight than its free failures, whether or
// not any answer has come yet; the user behind another address is not held.
TEST(ServerDefences, AttemptsInFlightAreChargedBeforeTheirAnswers) {
    ServerProcess server({"--e2ee-key", "k", "--trusted-proxy", "127.0.0.1"});
    std::vector<std::unique_ptr<Peer>> open;
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<Peer>(server.port()));
        open.back()->add_upgrade_header("X-Forwarded-For", "203.0.113.8");
        statuses.push_back(open.back()->try_upgrade());  // then silent
    }
    EXPECT_EQ(statuses, (std::vector<int>{101, 101, 101, 101, 429, 429, 429, 429}));
    EXPECT_EQ(login_as(server.port(), "198.51.100.3", "secret"), kAccepted);
}

TEST(ServerDefences, AForgedForwardingHeaderFromAnUntrustedAddressChangesNothing) {
    // Only 127.0.0.2 is a proxy; 127.0.0.1 speaks for itself.
    ServerProcess server({"--e2ee-key", "k", "--trusted-proxy", "127.0.0.2"}, {{"VONDIK_LOG", "debug"}});
    fail_logins(server.port(), "203.0.113.9", 5, "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return count_of(server.log(), "client session ended peer=127.0.0.1:") == 5; }))
        << server.log();
    EXPECT_EQ(server.log().find("203.0.113.9"), std::string::npos);

    // The forged address has a clean record behind the real proxy, and the
    // loopback source that failed is delayed, never refused.
    EXPECT_EQ(login_as(server.port(), "203.0.113.9", "secret", "127.0.0.2"), kAccepted);
    EXPECT_EQ(login_as(server.port(), "203.0.113.9", "secret", "127.0.0.1"), kAccepted);
}

TEST(ServerDefences, AtTheCapTheOldestHalfOpenConnectionMakesRoomForTheUser) {
    ServerProcess server({"--e2ee-key", "k", "--max-pending-logins", "4"}, {{"VONDIK_LOG", "debug"}});
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<Peer>(server.port()));
        idle.back()->upgrade();  // then silent
    }
    Peer user(server.port());
    EXPECT_EQ(user.login("admin", "secret", 80, 24, "k"), kAccepted);

    // The five oldest went, each with its reason in the log.
    for (int i = 0; i < 5; ++i) {
        const auto r = idle[i]->read();
        EXPECT_TRUE(std::holds_alternative<GotError>(r)) << i << ": " << describe(r);
    }
    EXPECT_TRUE(eventually([&] { return count_of(server.log(), "closed before its login") >= 5; })) << server.log();
}

// The fail2ban filter shipped in deploy/ against the server's real log: every
// failed login names its source, nothing else matches, and a user name
// cannot name another address.
TEST(ServerDefences, TheFail2banFilterMatchesEveryFailedLoginAndNothingElse) {
    const std::string filter = std::string(VONDIK_SOURCE_DIR) + "/deploy/fail2ban/filter.d/vondik.conf";
    ServerProcess server({"--e2ee-key", "k", "--trusted-proxy", "127.0.0.2"}, {{"VONDIK_LOG", "warn"}});
    const int port = server.port();
    std::vector<std::future<void>> failures;
    const auto in_parallel = [&](auto f) { failures.push_back(std::async(std::launch::async, f)); };
    in_parallel([port] {  // a wrong key, directly
        Peer peer(port);
        peer.upgrade();
        EXPECT_FALSE(peer.handshake("not k"));
    });
    in_parallel([port] { EXPECT_EQ(login_as(port, "203.0.113.7", "guess", "127.0.0.2"), kRejected); });
    in_parallel([port] { EXPECT_EQ(login_as(port, "2001:db8::7", "guess", "127.0.0.2"), kRejected); });
    in_parallel([port] {  // a user name that tries to name another address
        Peer peer(port);
        EXPECT_EQ(peer.login("x peer=198.51.100.66 error=decrypt error", "guess", 80, 24, "k"), kRejected);
    });
    in_parallel([port] {  // not a login failure: a framing violation
        Peer peer(port);
        peer.upgrade();
        peer.send_raw({0x82, 0x01, 'x'});  // unmasked
        (void)peer.read();
    });
    for (auto& f : failures) f.get();
    ASSERT_TRUE(eventually([&] { return count_of(server.log(), "client session ended") == 5; })) << server.log();

    const std::string log_path = temp_dir() + "/vondik.log";
    std::ofstream(log_path) << server.log();
    const auto matched = run_program({"/usr/bin/fail2ban-regex", "-o", "ip", log_path, filter});
    ASSERT_EQ(matched.status, 0) << "fail2ban-regex (scripts/install-deps installs it): " << matched.err;
    std::vector<std::string> addresses;
    std::istringstream lines(matched.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) addresses.push_back(line);
    }
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "2001:db8::7", "203.0.113.7"}))
        << server.log();
}

}  // namespace
