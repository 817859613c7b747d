/*
 * Turns signals into an ordered stop or a certificate reload, with the handlers on one strand so
 * that the flags need no lock. The first SIGTERM or SIGINT stops the listener and starts a
 * deadline; the last connection's close or the deadline, whichever comes first, leads to
 * end_serving(), which stops the io_context. finish() then reads the outcome. watch() must come
 * before any signal is handled, since the stop goes through listening_.
 */
#include "transport/signals.hpp"

#include <boost/asio/post.hpp>
#include <csignal>
#include <exception>
#include <string_view>

#include "access_log/writer.hpp"
#include "log.hpp"
#include "service_manager.hpp"
#include "transport/tls.hpp"

namespace quarn::transport {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

std::string_view signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

std::string_view requests(std::size_t count) {
  return count == 1 ? "request" : "requests";
}

}  // namespace

Signals::Signals(net::io_context& io, const CliOptions& options, Service& service, bool tls)
    : io_(io),
      options_(options),
      service_(service),
      tls_(tls),
      strand_(net::make_strand(io)),
      signals_(strand_, SIGTERM, SIGINT, SIGHUP),
      deadline_(strand_) {
  await();
}

void Signals::await() {
  signals_.async_wait([this](error_code ec, int number) {
    if (ec) return;
    on_signal(number);
    // One wait delivers one signal, so it is armed again, except when a signal already queued
    // arrives after end_serving().
    if (!ended_) await();
  });
}

void Signals::on_signal(int number) {
  if (number == SIGHUP) return reload();
  if (!stopping_) return begin_stop(number);
  logger().warn("{} while stopping: the server ends at once", signal_name(number));
  logger().flush();
  // Without the default action back in place, the raise would only reach the signal set's handler
  // again.
  std::signal(number, SIG_DFL);
  std::raise(number);
}

void Signals::begin_stop(int number) {
  stopping_ = true;
  service_manager::notify("STOPPING=1");
  listening_->stop(
      [this, number] {
        // Said once it holds: the listening socket is closed by now.
        logger().info(
            "Stopping on {}: new connections are refused, the requests under way have {} s",
            signal_name(number), options_.shutdown_seconds);
        service_.drain();
      },
      [this, waiting = waiting_for_connections_] {
        // The captured flag is tested before `this` is touched: end_serving() clears it, so a late
        // call posts nothing.
        if (waiting->exchange(false)) net::post(strand_, [this] { end_serving(); });
      });
  deadline_.expires_after(std::chrono::seconds(options_.shutdown_seconds));
  deadline_.async_wait([this](error_code ec) {
    if (ec) return;
    ran_out_ = true;
    end_serving();
  });
}

void Signals::reload() {
  // First, so that a rotation is taken up whatever becomes of the certificate.
  if (access_log::Writer* log = access_log::installed(); log != nullptr && log->reopen()) {
    logger().info("SIGHUP: the access log {} is opened again", log->target());
  }
  if (!tls_) {
    logger().info("SIGHUP ignored: plain HTTP has no certificate to reload");
    return;
  }
  try {
    // A refused pair throws before replace_tls() is called, which leaves the listener's context
    // untouched.
    listening_->replace_tls(make_tls_context(options_.tls_pub_crt, options_.tls_priv_key));
  } catch (const std::exception& failure) {
    logger().error(
        "SIGHUP: the TLS certificate {} and key {} are refused, the pair in use stays: {}",
        options_.tls_pub_crt, options_.tls_priv_key, failure.what());
    return;
  }
  logger().info("Reloaded the TLS certificate {} and key {}: new connections use them",
                options_.tls_pub_crt, options_.tls_priv_key);
}

void Signals::end_serving() {
  // The deadline and the last close can both get here; the second does nothing.
  if (ended_) return;
  ended_ = true;
  waiting_for_connections_->store(false);
  error_code ignored;
  deadline_.cancel();
  signals_.cancel(ignored);
  signals_.clear(ignored);
  // Clearing the set restored the default action, which for SIGHUP would kill the process during
  // finish().
  std::signal(SIGHUP, SIG_IGN);
  io_.stop();
}

void Signals::finish() {
  service_.stop();
  const Sessions::Counts counts = listening_->counts();
  // With 5 under way and 3 finished, 2 were cut. The subtraction is unsigned, so finished must not
  // exceed under_way.
  const std::size_t cut = counts.under_way - counts.finished;
  if (ran_out_) {
    logger().info("Stopped: {} {} finished, {} cut after {} s", counts.finished,
                  requests(counts.finished), cut, options_.shutdown_seconds);
  } else {
    logger().info("Stopped: {} {} finished, {} cut", counts.finished, requests(counts.finished),
                  cut);
  }
  logger().flush();
}

}  // namespace quarn::transport
