// The commands beside the server: `quarn backup`, `quarn restore` and `quarn check`, run
// against a data directory (./data of the working directory, as the server's).
//
//   quarn backup  --owner <owner> --out <file, or - for standard output> [--key-file <file>]
//   quarn restore --owner <owner> --from <file, or - for standard input> [--key-file <file>]
//                 [--replace]
//   quarn check   --owner <owner> [--key-file <file>]
//
// The database key is read from --key-file, or else from standard input (one line); never from
// an argument, which other local users can read in the process list. backup works on a stopped
// or a running server's directory (it reads one transaction, as any reader); restore needs the
// server stopped (data_lock.hpp) and refuses an owner that has a database unless --replace.
// The owner is its one name (owner_name.hpp), and both first put its files under that name as a
// server does (database/owner_spellings.hpp). check says on standard output what it found
// (database/owner_check.hpp), on a stopped or a running server's directory, and changes nothing.
//
// Thread-safety: runs on the main thread, before any server thread exists.
#pragma once

#include <optional>

namespace quarn::commands {

// When argv names a command: runs it and says the exit status (0 done, 1 a refused command
// line, 2 a failure, said on standard error, 3 a check that found damage). Otherwise nothing: the
// arguments are the server's.
std::optional<int> run(int argc, char** argv);

}  // namespace quarn::commands
