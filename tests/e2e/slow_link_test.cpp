// The real programs through an emulated slow link: an interrupt stops a
// flood after about what the link holds, not after seconds of queued
// output, and what arrives before it is whole and in order.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "support/client_terminal.hpp"
#include "support/link_emulator.hpp"
#include "support/process.hpp"

namespace {

using namespace vondik::test;
using namespace std::chrono_literals;

std::size_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// `yes` floods the terminal through a 1 MB/s link with a 50 ms round trip;
// Ctrl-C is pressed once 1.5 MB have arrived. What the screen still gets
// after it is what was on its way: the window (about one bandwidth-delay
// product, 50 KB here, plus the Ack rule's 16 KiB), what the link carries
// while the interrupt travels, and what the terminal held: about 100 KB.
// The bound is four round trips of the link's rate, 200 KB; a sender
// bounded only by the sockets' buffers is above it (about 370 KB here,
// more the longer the flood runs). Then the prompt comes back, and every
// line before the interrupt is whole.
TEST(SlowLink, CtrlCStopsAFloodAfterWhatTheLinkHolds) {
    ServerProcess server({"--shell", "sh"});
    LinkEmulator link(server.port(), symmetric_link(1'000'000, 50ms));
    ClientInTerminal client;
    const std::string out = client.dir() + "/out";
    client.start("--url " + link.url() + " > " + out);
    client.type("echo rea''dy");
    ASSERT_TRUE(eventually([&] { return read_file(out).find("ready") != std::string::npos; }, 15s))
        << client.screen() << server.log();
    client.type("yes");
    ASSERT_TRUE(eventually([&] { return size_of(out) > 1'500'000; }, 20s)) << size_of(out) << " bytes";
    client.keys("C-c");
    const std::size_t at_interrupt = size_of(out);
    client.type("echo back-$((6*7))");
    ASSERT_TRUE(eventually([&] { return read_file(out).find("back-42") != std::string::npos; }, 20s))
        << size_of(out) << " bytes";

    const std::string shown = read_file(out);
    const std::size_t ready = shown.find("ready\r\n");
    ASSERT_NE(ready, std::string::npos);
    const std::size_t yes_line = shown.find("yes\r\n", ready);
    ASSERT_NE(yes_line, std::string::npos);
    const std::size_t flood = yes_line + 5;  // after the echo of the command line
    // The interrupt flushes the terminal's queue, so the last line may be
    // cut short; every one before it is whole.
    const std::size_t end = shown.find_first_not_of("y\r\n", flood);
    ASSERT_NE(end, std::string::npos);
    const std::size_t whole = (end - flood) / 3;
    for (std::size_t i = 0; i < whole; ++i) {
        ASSERT_EQ(shown.compare(flood + 3 * i, 3, "y\r\n"), 0) << "line " << i << " of the flood";
    }
    ASSERT_GT(end, at_interrupt);
    EXPECT_LE(end - at_interrupt, 200'000U) << "bytes shown after Ctrl-C; " << format_stats(link.stats());
}

}  // namespace
