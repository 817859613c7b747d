// The process's open file descriptors, shared between client connections and owner databases.
//
// Each open owner database holds three descriptors: its file, and from its first read its
// write-ahead log and the log's index; a statement may open a temporary file for a moment
// beside them. The engine opens all but the first inside a request's transaction, where a
// failure cannot be taken back. So under a low descriptor limit the databases open at once are
// bounded (databases_open_at_most), and the request runner closes idle database connections,
// the least recently used first, before it opens another beyond the bound or while the process
// is short of descriptors (database/request_runner.hpp).
//
// Thread-safety: pure functions, or reads of the kernel's view; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

inline constexpr std::size_t kDescriptorsPerDatabase = 3;

// The limit the server runs under: the hard limit, to which it raises its soft one.
std::uint64_t descriptor_limit();

// Whether the process can open `count` (at most 8) more descriptors at this moment: opens and
// closes them.
bool descriptors_free(std::size_t count);

// The cap of client connections for `descriptors` when --max-connections does not set one. With
// descriptors to spare, what is left once the idle database connections (`max_idle`), those of
// the requests under way and the process's own have their room, as always. Under a low limit
// each client connection is counted with the database its request may open, so that the
// connections at the cap still find descriptors for their databases. Never below 1.
std::size_t connection_cap_for(std::uint64_t descriptors, std::uint32_t max_idle);

// How many owner databases may be open at once beside `client_cap` client connections, so that
// the descriptors suffice for both and for the process's own; at least 1.
std::size_t databases_open_at_most(std::uint64_t descriptors, std::size_t client_cap);

}  // namespace quarn
