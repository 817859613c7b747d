/*
 * Reduces a connection's peer, and a forwarded list when a listed proxy sent it, to one string
 * naming the client. Every address goes through parse first, so comparisons and results share one
 * spelling.
 */
#include "transport/client_address.hpp"

#include <algorithm>

namespace quarn::transport {

namespace {

namespace ip = boost::asio::ip;

// The address in inet_ntop's form, an IPv4 address mapped into IPv6 as IPv4; nothing for a text
// that is not an address.
std::optional<ip::address> parse(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string client_of(const ip::address& address) {
  if (address.is_v4()) return address.to_string();
  ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  // Keeps the first 8 of 16 bytes: 2001:db8:1:2:3:4:5:6 gives 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

bool trusted(const ip::address& address, const std::vector<std::string>& trusted_proxy) {
  // Compares text exactly, so an entry must be spelled as to_string writes it; a range matches
  // nothing.
  return std::find(trusted_proxy.begin(), trusted_proxy.end(), address.to_string()) !=
         trusted_proxy.end();
}

}  // namespace

std::string peer_address(const ip::tcp::socket::lowest_layer_type& socket) {
  boost::system::error_code ec;
  const ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  std::optional<ip::address> address = parse(peer.address().to_string());
  return address ? address->to_string() : std::string();
}

std::string client_address(std::string_view peer, const std::optional<std::string>& forwarded_for,
                           const std::vector<std::string>& trusted_proxy) {
  const std::optional<ip::address> from = parse(peer);
  // Covers the empty string peer_address gives on failure; the forwarded list is then ignored.
  if (!from) return std::string(peer);
  if (forwarded_for && trusted(*from, trusted_proxy)) {
    std::string_view entries = *forwarded_for;
    while (!entries.empty()) {
      const std::size_t comma = entries.rfind(',');
      const std::string_view entry =
          comma == std::string_view::npos ? entries : entries.substr(comma + 1);
      entries = comma == std::string_view::npos ? std::string_view() : entries.substr(0, comma);
      const std::optional<ip::address> address = parse(entry);
      if (!address) break;
      if (!trusted(*address, trusted_proxy)) return client_of(*address);
    }
  }
  // Also reached when an entry does not parse or all are listed proxies.
  return client_of(*from);
}

}  // namespace quarn::transport
