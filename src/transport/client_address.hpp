// The client a request comes from, as the server shares its key derivations out among clients
// (database/request_runner.hpp): the connection's peer, or behind a balancer the address the
// balancer forwards.
//
// A peer named in --trusted-proxy is a balancer: the client is the address its
// X-Forwarded-For header names last, since a balancer appends the address it was connected from
// to what the client sent, and whatever stands before that was written by the client. Entries
// that are trusted proxies themselves (balancers in a row) are passed over, right to left. From
// any other peer the header is ignored: a client could name a new address with every request.
// Without a usable entry (no header, an entry that is not an address) the peer stands.
//
// IPv6 addresses count by their /64 network, which one host may draw addresses from at will.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::transport {

// The peer's address: IPv4 as inet_ntop writes it (also for an IPv4 peer of an IPv6 socket), IPv6
// likewise; empty when the socket has none.
std::string peer_address(const boost::asio::ip::tcp::socket::lowest_layer_type& socket);

// The client's name for a request from `peer` (peer_address) with the X-Forwarded-For header
// `forwarded_for`, given the trusted proxies as --trusted-proxy holds them (inet_ntop's form).
std::string client_address(std::string_view peer, const std::optional<std::string>& forwarded_for,
                           const std::vector<std::string>& trusted_proxy);

}  // namespace quarn::transport
