// The live sessions of a listener, so that the server's orderly stop reaches every one of them.
//
// A session joins when it begins to serve its connection and leaves when it goes. drain() asks
// every session that is there, and every one that joins afterwards, to drain: on the session's
// own strand it answers the requests it has under way, starts no new one and then ends
// (http1_session.hpp and http2_session.hpp say how each protocol does it). A session asked to
// drain counts its requests under way; each of them it answers whole it counts as finished. What
// was under way and did not finish when the server stops was cut: its client left, or the stop's
// time ran out.
//
// Thread-safety: every member may be called from any thread. A session's drain() runs on the
// executor it joined with, at most once, and only while the session exists.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "mutex.hpp"

namespace quarn::transport {

// A session as the stop sees it.
class DrainingSession {
 public:
  virtual ~DrainingSession() = default;
  // The server stops: answer what is under way, then end; no new request.
  virtual void drain() = 0;
};

class Sessions : public std::enable_shared_from_this<Sessions> {
 public:
  // A session's place among the live ones, given up when destroyed.
  class Membership {
   public:
    Membership() = default;
    Membership(Membership&& other) noexcept;
    Membership& operator=(Membership&& other) noexcept;
    ~Membership();

   private:
    friend class Sessions;
    Membership(std::shared_ptr<Sessions> sessions, std::uint64_t id)
        : sessions_(std::move(sessions)), id_(id) {}
    void leave();

    std::shared_ptr<Sessions> sessions_;
    std::uint64_t id_ = 0;
  };

  struct Counts {
    std::size_t under_way = 0;  // when their sessions were asked to drain
    std::size_t finished = 0;   // of those, answered whole
  };

  // `session` serves a connection on `executor` from now on. Once the sessions drain, it is
  // asked to at once (posted to its executor).
  Membership join(std::weak_ptr<DrainingSession> session, boost::asio::any_io_executor executor)
      QUARN_EXCLUDES(lock_);
  void drain() QUARN_EXCLUDES(lock_);

  // What a draining session reports.
  void under_way(std::size_t requests) { under_way_ += requests; }
  void finished() { ++finished_; }
  Counts counts() const { return {under_way_.load(), finished_.load()}; }

 private:
  struct Member {
    std::weak_ptr<DrainingSession> session;
    boost::asio::any_io_executor executor;
  };

  static void ask_to_drain(const Member& member);

  Mutex lock_;
  std::unordered_map<std::uint64_t, Member> members_ QUARN_GUARDED_BY(lock_);
  std::uint64_t next_id_ QUARN_GUARDED_BY(lock_) = 1;
  bool draining_ QUARN_GUARDED_BY(lock_) = false;
  std::atomic<std::size_t> under_way_{0};
  std::atomic<std::size_t> finished_{0};
};

}  // namespace quarn::transport
