// A JSON answer read in pieces (database::PiecedAnswer) as the body the session sends: its first
// piece, then each next one read from the parked read as the session asks for it.
//
// Thread-safety: fetch() is called by one session at a time; a piece after the first is handed
// to `ready` on a pool thread (ParkedRead::next).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "database/parked_reads.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

class PiecedBody final : public transport::StreamedBody {
 public:
  PiecedBody(std::string first, std::shared_ptr<database::ParkedRead> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  std::string_view content_type() const override { return "application/json"; }

  void fetch(Ready ready) override {
    if (first_) {
      std::string first = std::move(*first_);
      first_.reset();
      return ready(std::move(first));
    }
    rest_->next(std::move(ready));
  }

 private:
  std::optional<std::string> first_;  // never empty
  std::shared_ptr<database::ParkedRead> rest_;
};

}  // namespace quarn::api
