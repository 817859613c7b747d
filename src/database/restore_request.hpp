// RestoreRequest: the restore route's request, whose body is a backup archive (backup/restore.hpp)
// and is never held whole. It restores an owner that has no database:
//
//   start()    at the head, before any body byte is read, on the request pool: the key (from the
//              head) decoded, the owner admitted, the restore begun (refused when the owner has a
//              database or a restore under way). Its failure is the answer, and the body is not
//              wanted.
//   write()    every body piece, in order, one at a time: gathered into batches that go to the
//              Restore on the request pool (each member written and hashed; the database's check
//              starts once it has come), one batch at a time, so a client sends no faster than
//              the disk takes its archive.
//   finish()   after the last piece: the archive checked whole, then installed while no request
//              of the owner runs (RequestRunner::run_alone), refused if the owner has a database
//              by then.
//
// Dropping the request at any point before the installation (a client that went away, a
// refusal) removes the staging, on the request pool.
//
// Thread-safety: the calls come one at a time, each after the previous one reported (a session
// drives it from its strand); the reports run on pool threads. The RequestRunner must outlive
// the object.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/request_runner.hpp"

namespace quarn::database {

class RestoreRequest {
 public:
  // Null: go on. Otherwise what the request failed with (an Error, or anything else).
  using Report = std::move_only_function<void(std::exception_ptr)>;
  using Cancellation = std::shared_ptr<const std::atomic<bool>>;

  RestoreRequest(RequestRunner& runner, std::string owner, SecretBuffer key_text);
  ~RestoreRequest();
  RestoreRequest(const RestoreRequest&) = delete;
  RestoreRequest& operator=(const RestoreRequest&) = delete;

  // A request cancelled before start() runs on the pool is dropped unreported; once the archive
  // has all come, the restore goes on to its end (an installation is never left half done).
  void start(Report ready, Cancellation cancelled);
  void write(std::string_view piece, Report resume);
  void finish(Report done, Cancellation cancelled);

 private:
  struct State;
  RequestRunner& runner_;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::database
