// A stored file's content as an answer's body, read and decrypted piece by piece on the request
// pool while the session sends it.
//
// Thread-safety: fetch() is called by one session at a time; each piece is read on a pool thread
// and handed to `ready` there. The body may be dropped with a read under way.
#pragma once

#include <memory>

#include "database/request_runner.hpp"
#include "file_store/download.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

class DownloadBody final : public transport::StreamedBody {
 public:
  DownloadBody(database::RequestRunner& runner, file_store::Download&& download);

  std::optional<std::uint64_t> size() const override { return size_; }
  void fetch(Ready ready) override;

 private:
  // A piece is worth its two thread hops; a download holds two (one sent, one coming).
  static constexpr std::size_t kDownloadPiece = 512 * 1024;

  database::RequestRunner& runner_;
  std::shared_ptr<file_store::Download> download_;
  std::uint64_t size_;
};

}  // namespace quarn::api
