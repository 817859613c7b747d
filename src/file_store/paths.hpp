// Where stored files live, and the start-up sweep of uploads a crash left unfinished.
//
//   <root>/<owner>/final/<digest text>   a stored file, named by the digest text as given
//   <root>/<owner>/tmp/<random>          an upload being received, linked into final/ once
//                                        it proved right, removed otherwise
//
// Both directories of an owner are on one file system, so an upload moves into place with one
// link. Directories are created 0700 and files 0600: owner keys are directory names, and the
// files are nobody else's business.
//
// Thread-safety: the functions keep no state; any thread may call them. remove_unfinished_uploads
// runs at start-up, before any upload can be in flight.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace quarn::file_store {

inline constexpr std::string_view kDefaultFilesRoot = "./data/files";

// Refuses (Error 400) an owner text that cannot be used as one directory name: empty, "." or
// "..", or holding a '/' or a NUL character.
void check_owner_component(std::string_view owner);

// Creates <root>/<owner>/final with every missing parent (an existing directory is accepted as
// it is) and returns it joined with `file_name`, which must be a digest text that decoded as
// hexadecimal. Throws Error 400 as check_owner_component, and Error 500 "Failed to create files
// directory for owner <owner>, <system error>".
std::filesystem::path final_path(std::string_view owner, std::string_view file_name,
                                 const std::filesystem::path& root = kDefaultFilesRoot);

// The same for the owner's directory of uploads being received, <root>/<owner>/tmp.
std::filesystem::path temporary_directory(std::string_view owner,
                                          const std::filesystem::path& root = kDefaultFilesRoot);

// The names of the owner's stored files: every regular file in <root>/<owner>/final (another
// kind of entry, a symbolic link included, is not listed); none when the directory does not
// exist. Throws Error 400 as check_owner_component, and Error 500 "Failed to list the stored
// files of owner <owner>, <system error>".
std::vector<std::string> stored_file_names(std::string_view owner,
                                           const std::filesystem::path& root = kDefaultFilesRoot);

// Removes the owner's stored files `names` (a name already gone counts as removed), then syncs the
// directory, so that no name comes back after a crash; says how many went. A failure is logged as
// a warning, "Failed to remove stored file <path>, <reason>", never thrown: it leaves a file no
// item names, which the next purge looks for again.
std::size_t remove_stored_files(std::string_view owner, const std::vector<std::string>& names,
                                const std::filesystem::path& root = kDefaultFilesRoot);

// Removes every entry of `directory` that `is_leftover` accepts (every entry when it is null),
// a directory with all it holds, and says how many went. Failures go to `log` as warnings,
// "Failed to remove <what> <path>, <reason>" and, unless the directory does not exist, "Failed to
// look for <what>s in <directory>, <reason>"; never thrown: a leftover must not keep the server
// from starting. The start-up sweeps of uploads, snapshots and key changes are this.
std::size_t remove_leftovers(
    const std::filesystem::path& directory, std::string_view what, spdlog::logger& log,
    const std::function<bool(const std::filesystem::path&)>& is_leftover = {});

// Removes everything in every <root>/*/tmp directory and says how many entries went (logged at
// info level when there were any). Failures are logged as warnings, never thrown: a leftover
// must not keep the server from starting.
std::size_t remove_unfinished_uploads(const std::filesystem::path& root = kDefaultFilesRoot);

}  // namespace quarn::file_store
