#include "database/warm_connections.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>
#include <utility>

#include "error.hpp"
#include "log.hpp"

namespace quarn::database {

namespace {

// The sweeps come this often at most, so that an idle connection closes within a second of its
// time.
constexpr std::chrono::milliseconds kLongestSweep{1000};

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

}  // namespace

WarmConnections::WarmConnections(Limits limits) : limits_(limits) {
  [[maybe_unused]] static const int initialized = sodium_init();
  static_assert(kFingerprintKeyBytes == crypto_generichash_KEYBYTES);
  crypto_generichash_keygen(fingerprint_key_.bytes());
}

WarmConnections::~WarmConnections() = default;

std::chrono::milliseconds WarmConnections::sweep_period() const {
  return std::clamp(limits_.idle_timeout, std::chrono::milliseconds(1), kLongestSweep);
}

Fingerprint WarmConnections::fingerprint(const DatabaseKey& key) const {
  Fingerprint fingerprint;
  const std::string_view text = key.text();
  crypto_generichash(fingerprint.data(), fingerprint.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     fingerprint_key_.bytes(), fingerprint_key_.size());
  return fingerprint;
}

WarmConnections::Entry* WarmConnections::find(const std::string& owner,
                                              const Fingerprint& fingerprint) {
  auto [first, last] = entries_.equal_range(owner);
  for (auto it = first; it != last; ++it) {
    if (sodium_memcmp(it->second.fingerprint.data(), fingerprint.data(), fingerprint.size()) == 0) {
      return &it->second;
    }
  }
  return nullptr;
}

WarmConnections::Entry& WarmConnections::find_or_add(const std::string& owner,
                                                     const Fingerprint& fingerprint) {
  if (Entry* entry = find(owner, fingerprint)) return *entry;
  auto it = entries_.emplace(owner, Entry{.owner = owner, .fingerprint = fingerprint});
  return it->second;
}

void WarmConnections::erase_if_unused(const std::string& owner, const Fingerprint& fingerprint) {
  auto [first, last] = entries_.equal_range(owner);
  for (auto it = first; it != last; ++it) {
    const Entry& entry = it->second;
    if (sodium_memcmp(entry.fingerprint.data(), fingerprint.data(), fingerprint.size()) != 0) {
      continue;
    }
    if (entry.idle.empty() && !entry.deriving && entry.queued.empty() && !entry.held &&
        entry.kept.expired()) {
      entries_.erase(it);
    }
    return;
  }
}

WarmConnections::Found WarmConnections::acquire(const std::string& owner,
                                                const Fingerprint& fingerprint, Wake wake) {
  MutexLock guard(lock_);
  Entry& entry = find_or_add(owner, fingerprint);
  if (!entry.idle.empty()) {
    Found found{.idle = std::move(entry.idle.back().connection)};
    entry.idle.pop_back();
    --idle_count_;
    ++reuse_count_;
    return found;
  }
  if (auto page_key = entry.kept.lock()) {
    if (entry.held) entry.used = std::chrono::steady_clock::now();
    return Found{.page_key = std::move(page_key)};
  }
  if (entry.deriving) {
    entry.queued.push_back(std::move(wake));
    return Found{};
  }
  entry.deriving = true;
  return Found{.lead = true};
}

void WarmConnections::derived(const std::string& owner, const Fingerprint& fingerprint,
                              std::shared_ptr<const PageKey> page_key) {
  std::vector<Wake> woken;
  {
    MutexLock guard(lock_);
    Entry* entry = find(owner, fingerprint);
    if (entry == nullptr) return;
    if (page_key || entry->queued.empty()) {
      // Those that come after the queued ones, before a connection keyed with it is given back,
      // open with it too instead of deriving it again. Not held: that waits for a read to prove
      // it, and the key goes with the last connection keyed with it if none does.
      if (page_key) entry->kept = page_key;
      woken = std::move(entry->queued);
      entry->queued.clear();
      entry->deriving = false;
      erase_if_unused(owner, fingerprint);
    } else {
      woken.push_back(std::move(entry->queued.front()));
      entry->queued.erase(entry->queued.begin());
    }
  }
  for (Wake& wake : woken) wake(page_key);
}

void WarmConnections::release(const std::string& owner, const Fingerprint& fingerprint,
                              KeyedConnection&& connection, bool clean) {
  // Closed after the lock is let go: closing may checkpoint the write-ahead log.
  std::vector<KeyedConnection> closing;
  {
    MutexLock guard(lock_);
    Entry& entry = find_or_add(owner, fingerprint);
    // A passphrase for a file that did not exist yet would cost a derivation on every opening:
    // only a derived page key is worth keeping.
    if (connection.connection.has_read() && !connection.page_key->derives_on_open()) {
      entry.kept = connection.page_key;
      hold(entry, connection.page_key);
    }
    if (!clean || limits_.max_idle == 0 || stopping_) {
      closing.push_back(std::move(connection));
    } else {
      entry.idle.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
      ++idle_count_;
      while (idle_count_ > limits_.max_idle) {
        if (auto oldest = take_oldest()) closing.push_back(std::move(*oldest));
      }
    }
  }
  closing.clear();
  MutexLock guard(lock_);
  erase_if_unused(owner, fingerprint);
}

void WarmConnections::close_owner(const std::string& owner) {
  // Closed after the lock is let go, as in release().
  std::vector<KeyedConnection> closing;
  {
    MutexLock guard(lock_);
    auto [first, last] = entries_.equal_range(owner);
    for (auto it = first; it != last;) {
      Entry& entry = it->second;
      for (Idle& idle : entry.idle) closing.push_back(std::move(idle.connection));
      idle_count_ -= entry.idle.size();
      entry.idle.clear();
      entry.kept.reset();
      if (entry.held) --held_count_;
      entry.held.reset();
      it = entry.deriving || !entry.queued.empty() ? std::next(it) : entries_.erase(it);
    }
  }
  closing.clear();
}

bool WarmConnections::close_least_recent() {
  // Closed after the lock is let go, as in release().
  std::optional<KeyedConnection> closing;
  {
    MutexLock guard(lock_);
    closing = take_oldest();
  }
  return closing.has_value();
}

void WarmConnections::hold(Entry& entry, std::shared_ptr<const PageKey> page_key) {
  if (!entry.held) ++held_count_;
  entry.held = std::move(page_key);
  entry.used = std::chrono::steady_clock::now();
  while (held_count_ > limits_.max_keys) {
    Entry* oldest = nullptr;
    for (auto& [owner, other] : entries_) {
      if (other.held && (oldest == nullptr || other.used < oldest->used)) oldest = &other;
    }
    oldest->held.reset();
    --held_count_;
  }
}

void WarmConnections::close_all() {
  // Taken out whole and let go outside the lock, as in release().
  std::multimap<std::string, Entry> closing;
  {
    MutexLock guard(lock_);
    stopping_ = true;
    closing.swap(entries_);
    idle_count_ = 0;
    held_count_ = 0;
  }
  // One checkpoint for each owner: its other connections find the log empty.
  std::set<std::string> emptied;
  for (auto& [owner, entry] : closing) {
    if (entry.idle.empty() || !emptied.insert(owner).second) continue;
    try {
      if (!entry.idle.front().connection.connection.empty_write_ahead_log()) {
        logger().warn("Owner {}: another connection still reads its write-ahead log, which stays",
                      owner);
      }
    } catch (const Error& error) {
      logger().warn("Owner {}: failed to empty its write-ahead log, {}", owner, error.msg);
    }
  }
}

std::optional<KeyedConnection> WarmConnections::take_oldest() {
  // A pair's last connection is worth more than another's second: without it the pair's next
  // request opens the file again.
  Entry* oldest = nullptr;
  for (const bool shared_only : {true, false}) {
    for (auto& [owner, entry] : entries_) {
      if (entry.idle.empty() || (shared_only && entry.idle.size() < 2)) continue;
      if (oldest == nullptr || entry.idle.front().since < oldest->idle.front().since) {
        oldest = &entry;
      }
    }
    if (oldest != nullptr) break;
  }
  if (oldest == nullptr) return std::nullopt;
  KeyedConnection taken = std::move(oldest->idle.front().connection);
  oldest->idle.erase(oldest->idle.begin());
  --idle_count_;
  return taken;
}

void WarmConnections::expire() {
  std::vector<KeyedConnection> closing;
  {
    MutexLock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() - limits_.idle_timeout;
    for (auto& [owner, entry] : entries_) {
      auto expired = std::find_if(entry.idle.begin(), entry.idle.end(),
                                  [&](const Idle& idle) { return idle.since > deadline; });
      for (auto it = entry.idle.begin(); it != expired; ++it) {
        closing.push_back(std::move(it->connection));
      }
      idle_count_ -= static_cast<std::size_t>(expired - entry.idle.begin());
      entry.idle.erase(entry.idle.begin(), expired);
      if (entry.held && entry.used <= deadline) {
        entry.held.reset();
        --held_count_;
      }
    }
  }
  closing.clear();
  MutexLock guard(lock_);
  std::erase_if(entries_, [](const auto& item) {
    const Entry& entry = item.second;
    return entry.idle.empty() && !entry.deriving && entry.queued.empty() && !entry.held &&
           entry.kept.expired();
  });
}

std::size_t WarmConnections::idle_count() const {
  MutexLock guard(lock_);
  return idle_count_;
}

std::uint64_t WarmConnections::reuse_count() const {
  MutexLock guard(lock_);
  return reuse_count_;
}

}  // namespace quarn::database
