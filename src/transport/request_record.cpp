/*
 * Collects what one request did and reports it once when it ends. begin() resets the record,
 * routed() and answered() fill in link, owner and status, and end() passes the totals to the
 * metrics registry, then to the access log if one is installed. name_links() gives the registry
 * its labels, which end() reads back by link index.
 */
#include "transport/request_record.hpp"

#include <vector>

#include "access_log/writer.hpp"
#include "metrics/metrics.hpp"
#include "transport/connection.hpp"

namespace quarn::transport {

void RequestRecord::begin(std::string_view method) {
  open_ = true;
  started_ = std::chrono::steady_clock::now();
  link_ = kNoLink;
  status_ = 0;
  received_ = 0;
  sent_ = 0;
  method_.assign(method);
  // Without this reset, a request that is never routed would be logged under the previous
  // request's owner.
  owner_ = {};
}

void RequestRecord::routed(const HeadDecision& decision) {
  link_ = decision.link;
  owner_ = decision.owner_tag;
}

void RequestRecord::answered(const Response& response) {
  status_ = response.status;
  // Replaces the link from routed(): a JSON body that does not decode is answered further down the
  // chain.
  if (response.answered_by) link_ = *response.answered_by;
}

void RequestRecord::end(std::string_view peer) noexcept {
  if (!open_) return;
  open_ = false;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const unsigned status = status_ != 0 ? status_ : kClientLeft;
  metrics::Registry& registry = metrics::registry();
  registry.record_request(link_, status, received_, sent_, elapsed);
  access_log::Writer* log = access_log::installed();
  if (log == nullptr) return;
  // end() is noexcept, so an exception escaping here would terminate the process.
  try {
    // The start in wall-clock time: a request ending at 12:00:05 after 2 s is logged at 12:00:03.
    log->record(access_log::Entry{
        .time = std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed),
        .peer = peer,
        .method = method_,
        .route = registry.route_name(link_),
        .owner = owner_,
        .status = status,
        .bytes_in = received_,
        .bytes_out = sent_,
        .duration = elapsed,
    });
  } catch (...) {
    // A line that could not be formatted is lost; the session goes on.
  }
}

std::string peer_text(const boost::asio::ip::tcp::socket::lowest_layer_type& socket) {
  if (access_log::installed() == nullptr) return {};
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint_text(peer);
}

void name_links(std::span<const Link> chain) {
  // Positions must match the chain's indices, so each link pushes exactly one label; a skipped one
  // would shift all later names.
  std::vector<std::string_view> labels;
  labels.reserve(chain.size());
  for (const Link& link : chain) {
    switch (link.kind) {
      case Link::Version:
        labels.push_back("version");
        break;
      case Link::ApiDocument:
        labels.push_back("openapi");
        break;
      case Link::Console:
        labels.push_back("console");
        break;
      case Link::Health:
        labels.push_back("health");
        break;
      case Link::Data:
        labels.push_back(link.route.name);
        break;
      case Link::Preflight:
        labels.push_back("preflight");
        break;
      case Link::Barrier:
      case Link::NotFound:
        labels.push_back(metrics::Registry::kNotFound);
        break;
    }
  }
  metrics::registry().name_routes(labels);
}

}  // namespace quarn::transport
