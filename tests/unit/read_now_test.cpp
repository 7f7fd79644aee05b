// One read of a non-blocking descriptor that never waits: bytes, nothing
// yet, the end, or a failure with its errno (EIO on a terminal whose other
// side has gone, which the server takes for the end of a terminal's output).

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "sys/read_now.hpp"
#include "sys/unique_fd.hpp"

namespace {

using vondik::sys::read_now;
using vondik::sys::ReadNow;
using vondik::sys::UniqueFd;

TEST(ReadNow, TellsBytesFromNothingYetFromTheEnd) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reader(p[0]);
    UniqueFd writer(p[1]);
    std::array<std::uint8_t, 4> buffer{};

    EXPECT_EQ(read_now(reader.get(), buffer).kind, ReadNow::Kind::Empty);

    ASSERT_EQ(::write(writer.get(), "abcdef", 6), 6);
    ReadNow read = read_now(reader.get(), buffer);
    ASSERT_EQ(read.kind, ReadNow::Kind::Bytes);
    EXPECT_EQ(read.size, 4u);  // at most the buffer
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "abcd");
    read = read_now(reader.get(), buffer);
    ASSERT_EQ(read.kind, ReadNow::Kind::Bytes);
    EXPECT_EQ(read.size, 2u);
    EXPECT_EQ(read_now(reader.get(), buffer).kind, ReadNow::Kind::Empty);

    writer.reset();
    EXPECT_EQ(read_now(reader.get(), buffer).kind, ReadNow::Kind::End);
}

TEST(ReadNow, ReportsAFailureWithItsErrno) {
    std::array<std::uint8_t, 4> buffer{};
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    UniqueFd master_fd(master);
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    ::close(terminal);
    const ReadNow gone = read_now(master_fd.get(), buffer);
    EXPECT_EQ(gone.kind, ReadNow::Kind::Failed);
    EXPECT_EQ(gone.error, EIO);

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reader(p[0]);
    UniqueFd writer(p[1]);
    const ReadNow wrong_end = read_now(writer.get(), buffer);
    EXPECT_EQ(wrong_end.kind, ReadNow::Kind::Failed);
    EXPECT_EQ(wrong_end.error, EBADF);
}

}  // namespace
