/*
 * Binds the route table to the transport and to the database side. A link's index is the key
 * between them: the transport is given one link per route in table order, and hands that index
 * back when a request arrives. A JSON body is decoded here before it is submitted to the flow,
 * while a raw route gets a sink that works on the flow directly. Health checks use the same runner
 * as the requests, which fixes the order of construction and of stopping.
 */
#include "api/service.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "descriptors.hpp"
#include "log.hpp"
#include "processors.hpp"

namespace quarn::api {

namespace {

using database::RequestRunner;

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

// With 8 processors this gives 16 request threads and 4 derivation threads; with one, the lower
// bounds give 4 and 1; with 40, the request threads stop at 64 and derivations get 20.
RequestRunner::Settings settings_from(const CliOptions& options) {
  const unsigned processors = usable_processors();
  const std::uint64_t descriptors = descriptor_limit();
  // Zero connections in the options means that the cap is derived from the descriptor limit. The
  // same cap then enters the bound on open databases below, so both draw on one descriptor budget.
  const std::size_t client_cap = options.max_connections > 0
                                     ? options.max_connections
                                     : connection_cap_for(descriptors, options.db_max_open);
  return RequestRunner::Settings{
      .options = options,
      // Request work waits on fsyncs as much as it computes: twice the processors keeps them
      // busy. Derivations only compute, and get half of them, so that warm requests always
      // find processors free.
      .request_threads = std::clamp(2 * processors, 4u, 64u),
      .derivation_threads = std::max(1u, processors / 2),
      .warm = {std::chrono::seconds(options.db_idle_seconds), options.db_max_open,
               options.db_key_cache},
      .max_waiters = options.max_waiters,
      .max_open_databases = databases_open_at_most(descriptors, client_cap),
  };
}

// Must yield exactly one link per route, without skipping or reordering, since start() and
// raw_sink() index routes_ by link. A named option replaces the route's fixed limit, even if that
// is set too.
std::vector<transport::Link> links_of(std::span<const Route> routes, const CliOptions& options) {
  std::vector<transport::Link> links;
  links.reserve(routes.size());
  for (const Route& route : routes) {
    links.push_back(transport::Link{
        route.kind,
        {route.name, route.limit_option ? options.*route.limit_option : route.limit,
         route.json ? transport::BodyForm::Json : route.raw_form},
    });
  }
  return links;
}

}  // namespace

Service::Service(const CliOptions& options) : Service(options, settings_from(options)) {}

// Members are initialised in declaration order: health_ takes flow_'s runner, so flow_ has to stay
// declared before it.
Service::Service(const CliOptions& options, RequestRunner::Settings settings,
                 std::span<const Route> routes)
    : routes_(routes),
      links_(links_of(routes, options)),
      flow_(std::move(settings)),
      health_(flow_.runner(),
              {flow_.runner().restore_roots().databases, flow_.runner().restore_roots().files}) {}

Service::~Service() = default;

std::span<const transport::Link> Service::chain() const {
  return links_;
}

// Returns the reason when the body does not decode; the request has then not been moved from, so
// its `done` is still the caller's to use. After nullopt the flow owns the request's parts and the
// caller must not answer it.
std::optional<std::string> Service::start(transport::JsonBody& request) {
  const Route& route = routes_[request.link];
  Decoded<DecodedRequest> decoded = route.json(request.body.view());
  if (!decoded) {
    // Not the client's error to see: logged at debug level only.
    logger().debug("request json body error: {}", decoded.error().reason);
    return std::move(decoded.error().reason);
  }
  flow_.submit(std::make_shared<JsonRequest>(JsonRequest{
                   .owner = std::move(request.owner),
                   .route = route,
                   .body = std::move(request.body),
                   .memory = std::move(request.memory),
                   .done = std::move(request.done),
                   .cancelled = std::move(request.cancelled),
                   .answer_form = std::move(request.answer_form),
                   .client = std::move(request.client),
               }),
               std::move(*decoded));
  return std::nullopt;
}

// `link` must belong to a route with a raw function; for JSON routes that pointer is null by
// default.
std::unique_ptr<transport::BodySink> Service::raw_sink(std::size_t link,
                                                       transport::AcceptedHead&& head) {
  return routes_[link].raw(flow_, std::move(head));
}

bool Service::admits(const std::string& owner) const {
  return flow_.runner().admits(owner);
}

transport::Response Service::failure_answer(const Error& error,
                                            const transport::AnswerForm& form) const {
  return flow_.failure_answer(std::make_exception_ptr(error), form);
}

void Service::check_health(HealthReport report) {
  health_.check(std::move(report));
}

void Service::drain() {
  health_.stopping();
  flow_.drain();
}

// The health check stops before the flow whose runner it was given.
void Service::stop() {
  health_.stop();
  flow_.stop();
}

}  // namespace quarn::api
