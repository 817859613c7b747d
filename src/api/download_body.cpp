/*
 * Reads a download one piece per fetch in a task on the runner, which hands the piece to `ready`.
 * The task shares ownership of the Download, so the body can go away during a read.
 */
#include "api/download_body.hpp"

#include <algorithm>
#include <string>

#include "error.hpp"
#include "log.hpp"

namespace quarn::api {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

}  // namespace

DownloadBody::DownloadBody(database::RequestRunner& runner, file_store::Download&& download)
    : runner_(runner),
      download_(std::make_shared<file_store::Download>(std::move(download))),
      size_(download_->size()) {}

void DownloadBody::fetch(Ready ready) {
  runner_.post([download = download_, ready = std::move(ready)]() mutable {
    std::optional<std::string> piece;
    try {
      // The last piece is shorter: 600 KiB go out as 512 and then 88.
      std::string bytes(
          static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadPiece, download->remaining())),
          '\0');
      const std::size_t size =
          download->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
      if (size > 0) {
        bytes.resize(size);
        piece = std::move(bytes);
      }
    } catch (const Error& error) {
      logger().warn("File download cut off: {}", error.msg);
    } catch (...) {
      logger().warn("File download cut off");
    }
    // Outside the try, so an exception from `ready` is not logged as a failed read.
    ready(std::move(piece));
  });
}

}  // namespace quarn::api
