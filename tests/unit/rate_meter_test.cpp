// The minimum data rate as the sessions ask it: what a client has left after a history of waits,
// bytes moved and the server's turns; and the kernel's count of a connection's bytes.
#include "transport/rate_meter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One look of the session at the meter, `at` seconds after the first, when the connection had
// received `received` bytes and had `acknowledged` acknowledged, in all.
struct Look {
  enum { wait, rest } kind;
  double at;
  std::uint64_t received;
  std::uint64_t acknowledged = 0;
};

struct Case {
  std::string name;
  std::uint32_t rate;
  std::vector<Look> history;
  // What a wait after the history, at the time of its last look, is given with a step of 30 s:
  // nothing when the connection is to be closed.
  std::optional<milliseconds> left;
};

TEST(RateMeter, TheTimeLeftFollowsTheBytesMovedWhileTheClientWasWaitedOn) {
  const std::vector<Case> cases = {
      {"a new connection has ten seconds at the rate", 1000, {}, seconds(10)},
      {"a stall is closed after ten seconds",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 10, 0}},
       std::nullopt},
      {"a client at the rate keeps its ten seconds for as long as it goes on",
       1000,
       {{Look::wait, 0, 0},
        {Look::wait, 5, 5000},
        {Look::wait, 10, 10000},
        {Look::wait, 15, 15000}},
       seconds(10)},
      {"one at half the rate loses half a second each second",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 4, 2000}, {Look::wait, 8, 4000}},
       seconds(6)},
      {"a trickle buys almost nothing",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 3, 1}, {Look::wait, 6, 2}, {Look::wait, 9, 3}},
       milliseconds(1003)},
      {"bytes ahead of the rate are kept up to ten seconds' worth",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 1, 10000000}},
       seconds(10)},
      {"an answer taken in one go lasts as long as it would at the rate, past the step",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 1, 0, 2000000}, {Look::wait, 41, 0, 2000000}},
       seconds(1950)},
      {"a body sent in one go does not",
       1000,
       {{Look::wait, 0, 0}, {Look::wait, 1, 2000000}, {Look::wait, 6, 2000000}},
       seconds(5)},
      {"the server's turn costs the client nothing",
       1000,
       {{Look::wait, 0, 0}, {Look::rest, 2, 0}, {Look::wait, 500, 0}, {Look::rest, 501, 0}},
       seconds(7)},
      {"without a rate a wait has its step",
       0,
       {{Look::wait, 0, 0}, {Look::wait, 29, 0}},
       seconds(1)},
      {"without a rate the step begins again when bytes move",
       0,
       {{Look::wait, 0, 0}, {Look::wait, 20, 5}, {Look::wait, 40, 5}},
       seconds(10)},
      {"without a rate nothing moved for a step is closed",
       0,
       {{Look::wait, 0, 0}, {Look::wait, 30, 0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = RateMeter::Clock::time_point() + seconds(1000);
    const auto at = [&](double s) {
      return start + std::chrono::duration_cast<RateMeter::Clock::duration>(
                         std::chrono::duration<double>(s));
    };
    RateMeter meter(c.rate);
    Look last{Look::wait, 0, 0};
    for (const Look& look : c.history) {
      last = look;
      const TcpTraffic traffic{.received = look.received, .acknowledged = look.acknowledged};
      if (look.kind == Look::wait) meter.wait(at(look.at), traffic, seconds(30));
      if (look.kind == Look::rest) meter.rest(at(look.at), traffic);
    }
    const auto left = meter.wait(
        at(last.at), {.received = last.received, .acknowledged = last.acknowledged}, seconds(30));
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) {
      EXPECT_NEAR(std::chrono::duration<double>(*left).count(),
                  std::chrono::duration<double>(*c.left).count(), 0.01);
    }
  }
}

TEST(RateMeter, AStepShorterThanTheCreditBoundsTheWait) {
  RateMeter meter(1000);
  const auto now = RateMeter::Clock::now();
  EXPECT_EQ(meter.wait(now, {}, seconds(3)), seconds(3));
}

// The count is the kernel's: bytes the peer acknowledged, and bytes received from it.
TEST(TcpTraffic, CountsTheBytesBothWays) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  net::ip::tcp::socket server = acceptor.accept();
  const TcpTraffic before = tcp_traffic(server.native_handle());
  net::write(client, net::buffer(std::string(1000, 'a')));
  std::string received(1000, '\0');
  net::read(server, net::buffer(received));
  net::write(server, net::buffer(std::string(500, 'b')));
  net::read(client, net::buffer(received.data(), 500));
  // The acknowledgement of the answer may still be on its way.
  TcpTraffic after = tcp_traffic(server.native_handle());
  for (int i = 0; i < 100 && after.acknowledged < before.acknowledged + 500; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    after = tcp_traffic(server.native_handle());
  }
  EXPECT_EQ(after.received - before.received, 1000u);
  EXPECT_EQ(after.acknowledged - before.acknowledged, 500u);
  EXPECT_EQ(tcp_traffic(-1).received, 0u);
}

}  // namespace
}  // namespace quarn::transport
