// An answer's body read piece by piece on the request pool while the session sends it: a stored
// file's content (file_store::Download), an owner's backup (backup::Archive) or export
// (backup::OwnerExport).
//
// A Source fills a buffer with read(out, capacity), 0 once complete, throwing Error when it
// cannot go on; the answer is then cut off and the failure logged as a warning under `what`
// ("File download", "Backup"). A Source of known size says its size() and remaining() bytes; one
// whose size() is a std::optional that says nothing is known only at its end, and its 0 becomes
// the empty piece that ends the body cleanly (transport/messages.hpp).
//
// A file's content is read on the request pool, as a request's; a backup's and an export's on
// the runner's background thread (Lane::Background), which yields the processors to requests.
//
// Thread-safety: fetch() is called by one session at a time; each piece is read on a pool thread
// and handed to `ready` there. The body may be dropped with a read under way.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/request_runner.hpp"
#include "error.hpp"
#include "log.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

enum class Lane { Requests, Background };

template <class Source>
class PooledBody final : public transport::StreamedBody {
 public:
  PooledBody(database::RequestRunner& runner, Source&& source, std::string_view what,
             std::string_view content_type, Lane lane)
      : runner_(runner),
        lane_(lane),
        source_(std::make_shared<Source>(std::move(source))),
        size_(source_->size()),
        what_(what),
        content_type_(content_type) {}

  std::optional<std::uint64_t> size() const override { return size_; }
  std::string_view content_type() const override { return content_type_; }

  void fetch(Ready ready) override {
    auto read = [source = source_, what = what_,
                 piece_size = lane_ == Lane::Background ? kBackgroundPiece : kPiece,
                 ready = std::move(ready)]() mutable {
      std::optional<std::string> piece;
      try {
        std::size_t capacity = piece_size;
        if constexpr (kSized) {
          capacity =
              static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, source->remaining()));
        }
        std::string bytes(capacity, '\0');
        const std::size_t size =
            source->read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
        if (size > 0 || !kSized) {
          bytes.resize(size);
          piece = std::move(bytes);
        }
      } catch (const Error& error) {
        logger().warn("{} cut off: {}", what, error.msg);
      } catch (...) {
        logger().warn("{} cut off", what);
      }
      ready(std::move(piece));
    };
    if (lane_ == Lane::Background) return runner_.post_background(std::move(read));
    runner_.post(std::move(read));
  }

 private:
  // A piece is worth its two thread hops; a body holds two (one sent, one coming). A background
  // body's pieces are smaller: each is one write of the network thread that a request sharing
  // it waits behind (a quarter of the size halved a concurrent reader's p99 during a backup).
  static constexpr std::size_t kPiece = 512 * 1024;
  static constexpr std::size_t kBackgroundPiece = 128 * 1024;
  static constexpr bool kSized =
      !std::is_same_v<decltype(std::declval<const Source&>().size()), std::optional<std::uint64_t>>;

  static spdlog::logger& logger() { return log::of<"quarn::http_api">(); }

  database::RequestRunner& runner_;
  const Lane lane_;
  std::shared_ptr<Source> source_;
  std::optional<std::uint64_t> size_;
  std::string_view what_;          // a literal
  std::string_view content_type_;  // a literal
};

}  // namespace quarn::api
