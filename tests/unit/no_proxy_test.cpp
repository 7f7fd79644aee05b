// NO_PROXY lists matched as curl matches them.

#include "dial/no_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vondik::dial::no_proxy_matches;

struct Case {
    std::string list;
    std::string host;
    bool direct;
};

TEST(NoProxy, MatchesAsCurlDoes) {
    for (const auto& c : std::vector<Case>{
             // Names: the name itself and the names below it, with or
             // without a leading dot, in any case, with a trailing dot.
             {"example.com", "example.com", true},
             {"example.com", "www.example.com", true},
             {".example.com", "www.example.com", true},
             {".example.com", "example.com", true},
             {"example.com", "myexample.com", false},
             {"example.com", "example.com.org", false},
             {"www.example.com", "example.com", false},
             {"EXAMPLE.com", "Www.Example.COM", true},
             {"example.com.", "www.example.com", true},
             {"example.com", "www.example.com.", true},
             {"localhost", "localhost", true},
             // Lists: commas and white space, empty entries skipped.
             {"a.test, b.test,,  example.com ", "x.example.com", true},
             {"a.test\tb.test", "b.test", true},
             {"a.test,b.test", "c.test", false},
             {",,", "example.com", false},
             {"", "example.com", false},
             // `*` alone is every host; among other entries it is none.
             {"*", "anything.example", true},
             {" * ", "10.1.2.3", true},
             {"a.test,*", "b.test", false},
             // Ports: the destination's does not count, an entry's matches nothing.
             {"example.com:8080", "example.com", false},
             // IPv4: exact, and CIDR ranges.
             {"10.1.2.3", "10.1.2.3", true},
             {"10.1.2.3", "10.1.2.4", false},
             {"10.0.0.0/8", "10.200.3.4", true},
             {"10.0.0.0/8", "11.0.0.1", false},
             {"192.168.0.0/16", "192.168.77.1", true},
             {"192.168.1.128/25", "192.168.1.127", false},
             {"0.0.0.0/0", "8.8.8.8", true},
             {"10.0.0.0/33", "10.0.0.1", false},
             {"10.0.0.0/x", "10.0.0.1", false},
             // IPv6: without brackets in the list; the host with or without.
             {"::1", "::1", true},
             {"::1", "[::1]", true},
             {"0:0::1", "::1", true},
             {"::1/128", "::1", true},
             {"::1/128", "::2", false},
             {"fd00::/8", "fd12:3456::1", true},
             {"fd00::/8", "fe80::1", false},
             // Addresses match addresses only: no lookups.
             {"localhost", "127.0.0.1", false},
             {"127.0.0.0/8", "localhost", false},
             {"10.0.0.0/8", "::ffff:10.0.0.1", false},
         }) {
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << "list `" << c.list << "`, host " << c.host;
    }
}

}  // namespace
