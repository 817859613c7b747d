// UploadRequest: the upload route's request, whose body is the file content and is never held
// whole. It runs as two requests of the handler flow with the body in between:
//
//   start()    at the head, before any body byte is read: a short read request (credential,
//              admission, connection, the check statement, upload_file_head). Its failure is
//              the answer, and the body is not wanted.
//   write()    every body piece, in order, one at a time: gathered into a bounded batch that
//              goes to the Upload (hashed, encrypted, written) on the request pool, so a client
//              sends no faster than the disk and the cipher take its content.
//   finish()   after the last piece: the last batch, then a write request (upload_file) that
//              compares the digest, gives the items their key and nonce and links the file
//              into place; once it committed, the upload is kept.
//
// No transaction is open while the body streams. Until it is kept, the Upload owns what it
// wrote on disk; dropping the request at any point (a client that went away, a reset stream, a
// refusal) removes it, on the request pool, never on the caller's thread.
//
// The key text from the path is held here only to be handed to the two requests, and is wiped.
//
// Thread-safety: the calls come one at a time, each after the previous one reported (a session
// drives it from its strand); the reports run on pool threads or inside the call. The
// RequestRunner must outlive the object.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/request_runner.hpp"

namespace quarn::database {

class UploadRequest {
 public:
  // Null: go on. Otherwise what the request failed with (an Error, or anything else).
  using Report = std::move_only_function<void(std::exception_ptr)>;
  using Cancellation = std::shared_ptr<const std::atomic<bool>>;

  UploadRequest(RequestRunner& runner, std::string owner, SecretBuffer key_text, std::string sha256,
                std::string client);
  ~UploadRequest();
  UploadRequest(const UploadRequest&) = delete;
  UploadRequest& operator=(const UploadRequest&) = delete;

  // Each report runs once, unless the request is cancelled before its database work started.
  void start(Report ready, Cancellation cancelled);
  void write(std::string_view piece, Report resume);
  void finish(Report done, Cancellation cancelled);

 private:
  struct State;
  RequestRunner& runner_;
  std::shared_ptr<State> state_;
};

}  // namespace quarn::database
