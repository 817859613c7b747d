// The Service: the application the transport serves. It holds the route table and the
// database side behind it (the RequestRunner with its pools and warm connections), decodes the
// JSON routes' bodies and runs their requests, gives the upload route its sink and reports the
// server's health (health.hpp). main builds it and hands it to the server
// (transport::run_server), whose Router walks its chain.
//
// Thread-safety: built once before the server binds and shared by all sessions; every member
// may be called from any number of threads at once.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "api/health.hpp"
#include "api/request_flow.hpp"
#include "api/routes.hpp"
#include "command_line_interface.hpp"
#include "database/request_runner.hpp"
#include "transport/chain.hpp"

namespace quarn::api {

class Service final : public transport::Service {
 public:
  // Starts the database pools (their sizes follow the processor count) and the warm-connection
  // cache, whose bounds come from the options; the database files are under ./data/db.
  explicit Service(const CliOptions& options);
  // The same with the pools and the cache configured explicitly, serving `routes`: the server's
  // own table, or in a test build a table with a route of its own added (routes.hpp). `routes`
  // is not copied and must outlive the Service.
  Service(const CliOptions& options, database::RequestRunner::Settings settings,
          std::span<const Route> routes = route_table());
  ~Service() override;  // waits for the requests that are running; drops the queued ones

  std::span<const transport::Link> chain() const override;
  std::optional<std::string> start(transport::JsonBody& request) override;
  std::unique_ptr<transport::BodySink> raw_sink(std::size_t link,
                                                transport::AcceptedHead&& head) override;
  bool admits(const std::string& owner) const override;
  // As every route's failure: logged, in the request's form, with the allowed origin.
  transport::Response failure_answer(const Error& error,
                                     const transport::AnswerForm& form) const override;
  void check_health(HealthReport report) override;
  void drain() override;
  // The health check's thread, then the database side (RequestFlow::stop).
  void stop() override;

 private:
  const std::span<const Route> routes_;
  const std::vector<transport::Link> links_;  // the transport's view of routes_, in its order
  RequestFlow flow_;
  HealthCheck health_;
};

}  // namespace quarn::api
