// What a session keeps of one request for the operators, from its head to the end of its answer,
// when the metrics registry counts it (metrics/metrics.hpp) and the access log, while one is
// written, gets its line (access_log/). A request ends when its answer has been written, or
// when its connection or stream ends before that: then with the status of the answer that was
// going out, or without one (499, the client went away before its answer).
//
// A request is named by the chain's link that answered it (its route, or "version",
// "preflight", "not_found"); a head that could not be parsed, or that no link took, is
// "not_found". Its bytes are body bytes: those its sink took, and those of its answer handed to
// the connection.
//
// Cost: two readings of the steady clock and the registry's additions. The access log's part
// (the peer's address, the owner tag, the line) is paid only while an access log is written.
//
// Thread-safety: a record belongs to its session and is used on the session's strand.
// name_links() runs once, before the server's threads start.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "access_log/line.hpp"
#include "transport/chain.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

// The status of a request whose client went away before its answer.
inline constexpr unsigned kClientLeft = 499;

class RequestRecord {
 public:
  // The request's head has come; a method that could not be parsed is empty.
  void begin(std::string_view method);
  void routed(const HeadDecision& decision);
  void answered(const Response& response);
  void received(std::uint64_t bytes) { received_ += bytes; }
  void sent(std::uint64_t bytes) { sent_ += bytes; }
  // The request ended; only the first call after begin() counts. `peer` as peer_text() gave it.
  void end(std::string_view peer) noexcept;

 private:
  bool open_ = false;
  std::chrono::steady_clock::time_point started_;
  std::size_t link_ = kNoLink;
  unsigned status_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  std::string method_;
  access_log::OwnerTag owner_{};
};

// The connection's peer, "address:port" ("[address]:port" for IPv6); empty when no access log
// is written, so that a connection costs no system call for it.
std::string peer_text(const boost::asio::ip::tcp::socket::lowest_layer_type& socket);

// Names the chain's links in the metrics registry, by the words above.
void name_links(std::span<const Link> chain);

}  // namespace quarn::transport
