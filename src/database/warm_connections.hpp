// Warm owner connections: open, keyed connections to owner databases kept for reuse, and the
// page keys they were keyed with.
//
// Opening an owner database costs a key derivation (PBKDF2, 256,000 rounds, about 0.4 s of CPU);
// a statement on an open connection costs microseconds. So a connection whose request ended
// cleanly is kept idle, and the next request of the same owner with the same key takes it.
//
// What identifies a key. The cache never holds a key text: it holds a fingerprint, the keyed
// BLAKE2b hash of the text under a random key drawn once per process, compared in constant time.
// Idle connections and page keys are filed under (owner text, fingerprint), so a request can
// only ever reach a connection that was keyed with its own key for its own owner.
//
// Page keys. The first request of an (owner, fingerprint) derives the page key (leads); requests
// of the same pair that arrive meanwhile queue behind it and are handed the derived key, and so
// are those that come while connections keyed with it are still opening, so that concurrent first
// requests cost one derivation. A page key outlives its connections only once a connection keyed
// with it has read the database (a wrong key is never kept). It is then held for its pair,
// beyond the pair's connections, until it has not been used for `idle_timeout` or more than
// `max_keys` pairs hold one (the least recently used goes first): with more owners than idle
// connections, reopening an owner's file costs an open, not a derivation. A page key is wiped when
// the last of its holders (the pair, its connections) lets it go. Another key for the same owner
// has an entry of its own and so can neither take, evict nor replace what a right key left.
//
// Bounds: an idle connection closes after `idle_timeout`; at most `max_idle` connections are kept
// idle. When another is given back beyond that, the least recently used connection of a pair
// that has more than one goes first, and only then a pair's last one. Connections on loan are
// not counted: they are bounded by the pool that runs the requests. Closing a connection goes
// through the engine's close, which wipes the engine's copy of the key.
//
// When the server stops, close_all() closes every idle connection and keeps none from then on.
// Each owner's write-ahead log is emptied into its database file first, so that the files left
// behind hold every commit themselves.
//
// Thread-safety: every member function may be called from any thread; one mutex guards the
// state, and connections are closed outside it. A connection is handed to one request at a time.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credentials.hpp"
#include "metrics/metrics.hpp"
#include "mutex.hpp"
#include "secret_buffer.hpp"
#include "sql/connection.hpp"
#include "sql/schema.hpp"

namespace quarn::database {

using Fingerprint = std::array<unsigned char, 32>;

// A connection on loan together with the page key it was keyed with; counted as open while it
// lives, on loan or idle.
struct KeyedConnection {
  sql::Connection connection;
  std::shared_ptr<const PageKey> page_key;
  // The owner's schema as this connection last read it, and the mark it was read at: kept while
  // the mark stays, so that a request does not read every declaration again (request_runner).
  property_types::SchemaMap schema;
  sql::SchemaMark schema_mark;
  metrics::Held open{metrics::registry().database_connections};
};

class WarmConnections {
 public:
  struct Limits {
    std::chrono::milliseconds idle_timeout;
    std::size_t max_idle;
    std::size_t max_keys = 4096;
  };

  // Runs when the leader of a pair is done: with the page key it derived, or with nothing when
  // it could not derive one, which makes the woken request the new leader.
  using Wake = std::move_only_function<void(std::shared_ptr<const PageKey>)>;

  // What acquire() found. At most one of `idle`, `page_key` and `lead` is set; none set means the
  // request was queued behind the pair's leader and `wake` will run.
  struct Found {
    std::optional<KeyedConnection> idle;      // an idle connection, now the caller's
    std::shared_ptr<const PageKey> page_key;  // open a new connection with this kept key
    bool lead = false;                        // derive the key, then call derived()
  };

  explicit WarmConnections(Limits limits);
  ~WarmConnections();  // closes the idle connections
  WarmConnections(const WarmConnections&) = delete;
  WarmConnections& operator=(const WarmConnections&) = delete;

  Fingerprint fingerprint(const DatabaseKey& key) const;

  Found acquire(const std::string& owner, const Fingerprint& fingerprint, Wake wake);

  // The leader's derivation ended. With a key, every queued request of the pair is woken with it;
  // without one (the leader failed or was cancelled) the first queued request leads instead.
  void derived(const std::string& owner, const Fingerprint& fingerprint,
               std::shared_ptr<const PageKey> page_key);

  // Hands back the connection of a request that has ended. Kept idle when it is `clean` (it
  // serves the next request as it is), closed otherwise; its page key is kept for the pair from now
  // on when the connection has read the database.
  void release(const std::string& owner, const Fingerprint& fingerprint,
               KeyedConnection&& connection, bool clean);

  // The owner's database file is being replaced under another key (change_key): closes every
  // idle connection of `owner`, whatever its key, and forgets every page key kept for it, so that
  // nothing keyed for the old file is reached again. A page key is wiped with the last connection
  // keyed with it: the caller makes sure that none of the owner's is on loan (the runner lets a
  // key change run alone among the owner's requests), or a connection given back later would keep
  // its key again.
  void close_owner(const std::string& owner);

  // The process is short of descriptors: closes the least recently used idle connection, as the
  // bound would (of a pair that has another first). False when none was idle.
  bool close_least_recent() QUARN_EXCLUDES(lock_);

  // The server stops: empties the write-ahead log of every owner with an idle connection (a log
  // that another connection still reads from is warned about and left), closes every idle
  // connection, forgets every page key, and from now on closes what is
  // given back instead of keeping it. Idempotent.
  void close_all() QUARN_EXCLUDES(lock_);

  // Closes the connections idle for too long (outside the lock) and lets go the page keys unused
  // for as long. The cache has no thread of its own: its owner calls this every sweep_period().
  void expire() QUARN_EXCLUDES(lock_);
  std::chrono::milliseconds sweep_period() const;

  // Observability for tests and the debug log: connections kept idle, and leases served by them.
  std::size_t idle_count() const;
  std::uint64_t reuse_count() const;

 private:
  struct Idle {
    KeyedConnection connection;
    std::chrono::steady_clock::time_point since;
    metrics::Held counted{metrics::registry().idle_database_connections};
  };
  struct Entry {
    std::string owner;
    Fingerprint fingerprint;
    std::vector<Idle> idle;  // the most recently released last
    std::weak_ptr<const PageKey> kept;
    std::shared_ptr<const PageKey> held;         // kept beyond the connections (the bounds above)
    std::chrono::steady_clock::time_point used;  // of `held`
    bool deriving = false;
    std::vector<Wake> queued;
  };

  Entry* find(const std::string& owner, const Fingerprint& fingerprint) QUARN_REQUIRES(lock_);
  Entry& find_or_add(const std::string& owner, const Fingerprint& fingerprint)
      QUARN_REQUIRES(lock_);
  void erase_if_unused(const std::string& owner, const Fingerprint& fingerprint)
      QUARN_REQUIRES(lock_);
  // Takes the least recently used idle connection out of the cache, of a pair that has another
  // when there is one.
  std::optional<KeyedConnection> take_oldest() QUARN_REQUIRES(lock_);
  // Holds `page_key` for `entry`, letting the least recently used held key go beyond max_keys.
  void hold(Entry& entry, std::shared_ptr<const PageKey> page_key) QUARN_REQUIRES(lock_);

  const Limits limits_;
  static constexpr std::size_t kFingerprintKeyBytes = 32;
  SecretBuffer fingerprint_key_{kFingerprintKeyBytes};
  mutable Mutex lock_;
  // Entries of one owner sit together; the fingerprint is compared in constant time within them.
  std::multimap<std::string, Entry> entries_ QUARN_GUARDED_BY(lock_);
  std::size_t idle_count_ QUARN_GUARDED_BY(lock_) = 0;
  std::size_t held_count_ QUARN_GUARDED_BY(lock_) = 0;
  std::uint64_t reuse_count_ QUARN_GUARDED_BY(lock_) = 0;
  bool stopping_ QUARN_GUARDED_BY(lock_) = false;  // close_all() ran
};

}  // namespace quarn::database
