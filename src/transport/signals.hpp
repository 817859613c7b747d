// How the running server answers the operator's signals.
//
//   SIGTERM, SIGINT  The orderly stop. The listening socket closes at once, so that new clients
//                    are refused; the service manager is told STOPPING=1; every session drains
//                    (sessions.hpp), and the Service ends what waits for an owner's next change
//                    (chain.hpp). Once the last connection has closed, or --shutdown-seconds
//                    after the signal if that comes first, the network threads stop: whatever
//                    is open then is cut. finish() then stops the Service (its database
//                    connections closed, their write-ahead logs emptied into the files) and logs
//                    "Stopped: <N> requests finished, <M> cut", " after <S> s" appended when the
//                    time ran out; run_server returns, and the process ends with status 0.
//   the same again   Ends the process at once, by that signal's own default action (status 143
//                    for SIGTERM, 130 for SIGINT, as a shell reports it), so also once the network
//                    threads have stopped.
//   SIGHUP           The access log's file, if one is written, is opened again by its name (log
//                    rotation). TLS: the certificate and key files are read again; the connections
//                    accepted from then on use the new pair and those open keep theirs. A pair that
//                    cannot be read, or whose key does not match, is logged at error level naming
//                    the files, and the pair in use stays. Plain HTTP: logged and ignored.
//
// Thread-safety: built before the network threads run, and finish() called after they have
// ended, on the thread that runs the server; the handlers run on a strand of the io_context.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

#include "command_line_interface.hpp"
#include "transport/chain.hpp"
#include "transport/listener.hpp"

namespace quarn::transport {

class Signals {
 public:
  // From now on the signals are caught; they are acted on once the network threads run. `tls`:
  // whether the server serves HTTPS with the options' certificate and key.
  Signals(boost::asio::io_context& io, const CliOptions& options, Service& service, bool tls);
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The accept loop to stop; before the network threads run.
  void watch(std::shared_ptr<Listening> listening) { listening_ = std::move(listening); }
  // After the network threads ended for a stop: the Service stopped, the stop's line logged.
  void finish();

 private:
  void await();
  void on_signal(int number);
  void begin_stop(int number);
  void reload();
  // The network threads stop; from here on the signals have their default actions (SIGHUP is
  // ignored).
  void end_serving();

  boost::asio::io_context& io_;
  const CliOptions& options_;
  Service& service_;
  std::shared_ptr<Listening> listening_;
  const bool tls_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer deadline_;
  // On the strand while the network threads run; read by finish() after they have ended.
  bool stopping_ = false;
  bool ran_out_ = false;  // the stop's time ran out
  bool ended_ = false;
  // Whether the stop still waits for the last connection to close. The listener may tell of it
  // later still, when the io_context is torn down and this object is gone: the flag outlives it.
  const std::shared_ptr<std::atomic<bool>> waiting_for_connections_ =
      std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quarn::transport
