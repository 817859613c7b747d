#include "transport/server.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "debug_text.hpp"
#include "descriptors.hpp"
#include "log.hpp"
#include "metrics/listener.hpp"
#include "processors.hpp"
#include "service_manager.hpp"
#include "transport/connection.hpp"
#include "transport/listener.hpp"
#include "transport/request_record.hpp"
#include "transport/router.hpp"
#include "transport/signals.hpp"
#include "transport/tls.hpp"

namespace quarn::transport {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

// The HTTP layer logs its listening line under its own name.
spdlog::logger& server_logger() {
  return log::of<"http_server">();
}

bool is_private_or_link_local(const net::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  auto b = address.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// Plain HTTP on an address the operator named: advise or warn depending on who can reach it.
void check_insecure_address(const net::ip::address& address) {
  if (address.is_loopback()) {
    logger().info(
        "You seem to use --insecure-non-tls option with a loopback address. It is recommended to "
        "instead use --non-tls CLI option for clarity and simplicity.");
  } else if (!is_private_or_link_local(address)) {
    logger().warn(
        "The server is asked to run on a public IP {} without https encryption. This is "
        "discouraged as an intermediary (even your router on a local network) could spoof the "
        "traffic sent to the server and do a MiTM attack.Please consider using Quarn with https "
        "encryption, or run it on a non-public network.",
        address.to_string());
  }
}

// The start-up stops the process without a server to stop: nothing is bound or running yet.
[[noreturn]] void stop_process(int status) {
  logger().flush();
  std::exit(status);
}

// Fatal: said even when logging is switched off.
[[noreturn]] void fatal(const std::string& text) {
  if (logger().should_log(spdlog::level::err)) {
    logger().error("{}", text);
  } else {
    std::fputs((text + "\n").c_str(), stderr);
  }
  stop_process(2);
}

[[noreturn]] void binding_failed(const tcp::endpoint& endpoint, const std::string& reason) {
  fatal(fmt::format("error binding to {}: {}", endpoint_text(endpoint), reason));
}

// A path that cannot even be looked at (a directory without search permission on the way) is
// as good as missing: the operator gets the not-found line and status 1, not a stray failure.
bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

unsigned worker_threads() {
  const unsigned usable = usable_processors();
  if (const char* text = std::getenv("QUARN_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long count = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && count > 0 && count <= 1024) {
      return static_cast<unsigned>(count);
    }
    logger().warn(
        "QUARN_WORKER_THREADS={} is not a number from 1 to 1024: running {} network "
        "threads, one per usable processor",
        debug_text::shown_value(text), usable);
  }
  return usable;
}

// Raises the process's soft limit of open descriptors to its hard limit; the limit in force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

// The cap of open connections: the option, or what the descriptors allow once the database
// files have their room (descriptors.hpp).
std::size_t connection_cap(const CliOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  const rlim_t descriptors = raise_descriptor_limit();
  const std::size_t cap = connection_cap_for(descriptors, options.db_max_open);
  logger().debug("accepting at most {} connections ({} descriptors)", cap, descriptors);
  return cap;
}

}  // namespace

void run_server(const CliOptions& options, Service& service) {
  logger().info("Starting QUARN HTTP server");
  if (options.insecure_http_headers) {
    logger().info(
        "Adding insecure http headers Access-Control-Allow-Origin header as per CLI option");
  }
  const unsigned threads = worker_threads();
  net::io_context io(static_cast<int>(threads));
  // After the io_context, so that it goes first: its bodies' deadlines are the io_context's timers.
  const Router router(options, service, io.get_executor());
  name_links(service.chain());

  bool tls = false;
  tcp::endpoint endpoint;
  if (options.insecure_non_tls) {
    boost::system::error_code ec;
    net::ip::address address = net::ip::make_address(*options.insecure_non_tls, ec);
    if (ec) {
      binding_failed(tcp::endpoint(), fmt::format("invalid address {}", *options.insecure_non_tls));
    }
    check_insecure_address(address);
    endpoint = tcp::endpoint(address, options.port);
  } else if (options.non_tls) {
    endpoint = tcp::endpoint(net::ip::address_v4::loopback(), options.port);
  } else {
    tls = true;
    if (!file_exists(options.tls_pub_crt)) {
      logger().error("Certificate public key {} not found", options.tls_pub_crt);
      stop_process(1);
    }
    if (!file_exists(options.tls_priv_key)) {
      logger().error("Certificate private key {} not found", options.tls_priv_key);
      stop_process(1);
    }
    endpoint = tcp::endpoint(options.listen ? net::ip::make_address(*options.listen)
                                            : net::ip::address(net::ip::address_v4::any()),
                             options.port);
  }

  tcp::acceptor acceptor(io);
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    binding_failed(endpoint, e.code().message());
  }
  std::shared_ptr<net::ssl::context> tls_context;
  if (tls) {
    try {
      tls_context = make_tls_context(options.tls_pub_crt, options.tls_priv_key);
    } catch (const std::exception& e) {
      binding_failed(endpoint, e.what());
    }
    logger().info("TLS certificate {}, private key {}", resolved_path(options.tls_pub_crt),
                  resolved_path(options.tls_priv_key));
  }

  if (options.metrics_address) {
    try {
      const tcp::endpoint bound = metrics::start_listener(io, *options.metrics_address);
      server_logger().info("serving metrics on http://{}/metrics", endpoint_text(bound));
    } catch (const boost::system::system_error& e) {
      fatal(fmt::format("error binding to {}: {}", *options.metrics_address, e.code().message()));
    }
  }

  // Before the listening line: a client that saw it may signal at once.
  Signals signals(io, options, service, tls);
  server_logger().info("listening on {}://{}", tls ? "https" : "http",
                       endpoint_text(acceptor.local_endpoint()));

  // Set once, by the worker whose accept failed; read after every worker has stopped.
  std::optional<std::string> failure;
  signals.watch(start_listener(io, std::move(acceptor), router, tls_context,
                               connection_cap(options), [&io, &failure](const std::string& reason) {
                                 failure = reason;
                                 io.stop();
                               }));
  service_manager::notify("READY=1");

  // The calling thread is one of the workers.
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] {
      (void)::pthread_setname_np(::pthread_self(), "network");
      io.run();
    });
  }
  io.run();
  for (std::thread& worker : workers) worker.join();
  // A server that stopped serving failed: the process must not end as if it had finished.
  if (failure) fatal("server error: " + *failure);
  signals.finish();
}

}  // namespace quarn::transport
