/*
 * Keeps live sessions by id and posts a drain request to each one's executor when the stop comes.
 * join() adds the member and reads the draining flag under one lock, and drain() sets the flag and
 * copies the members under the same lock, so a session is asked by one of the two, not both.
 */
#include "transport/sessions.hpp"

#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

namespace quarn::transport {

Sessions::Membership::Membership(Membership&& other) noexcept
    : sessions_(std::move(other.sessions_)), id_(std::exchange(other.id_, 0)) {}

Sessions::Membership& Sessions::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    sessions_ = std::move(other.sessions_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Sessions::Membership::~Membership() {
  leave();
}

void Sessions::Membership::leave() {
  if (!sessions_) return;
  {
    MutexLock guard(sessions_->lock_);
    sessions_->members_.erase(id_);
  }
  // Only after the guard's block: this may drop the last reference and destroy the mutex with its
  // Sessions.
  sessions_.reset();
}

Sessions::Membership Sessions::join(std::weak_ptr<DrainingSession> session,
                                    boost::asio::any_io_executor executor) {
  Member member{std::move(session), std::move(executor)};
  std::uint64_t id = 0;
  bool draining = false;
  {
    MutexLock guard(lock_);
    id = next_id_++;
    members_.emplace(id, member);
    draining = draining_;
  }
  if (draining) ask_to_drain(member);
  return Membership(shared_from_this(), id);
}

void Sessions::drain() {
  std::vector<Member> asked;
  {
    MutexLock guard(lock_);
    if (draining_) return;
    draining_ = true;
    asked.reserve(members_.size());
    for (const auto& [id, member] : members_) asked.push_back(member);
  }
  for (const Member& member : asked) ask_to_drain(member);
}

void Sessions::ask_to_drain(const Member& member) {
  boost::asio::post(member.executor, [session = member.session] {
    // The post keeps no session alive; one gone by now is skipped.
    if (auto alive = session.lock()) alive->drain();
  });
}

}  // namespace quarn::transport
