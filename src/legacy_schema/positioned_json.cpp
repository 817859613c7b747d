#include "legacy_schema/positioned_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "legacy_schema/legacy_schema.hpp"
#include "property_types.hpp"

namespace quarn::legacy_schema {

namespace {

using Json = nlohmann::json;

// Copying, comparing and destroying a tree recurse once per level; no schema file nests anywhere
// near this deep.
constexpr std::size_t kMaxNesting = 128;

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The parser's message without its "[json.exception.parse_error.101] " tag; it names the line
// and column itself.
std::string without_tag(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  PositionedValue& root() { return root_; }
  const std::optional<std::string>& failure() const { return failure_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return number(Json(value));
  }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    open_.back()->members.push_back({std::move(key), consumed(), {}});
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failure_ = without_tag(error.what());
    return false;
  }

 private:
  std::size_t consumed() const { return *taken_; }

  // Where the next value goes: the root, the next element of the open array, or the value of the
  // key just read. The containers on the open stack are never appended to while a child of
  // theirs is open, so the pointers to them stay valid.
  PositionedValue& slot() {
    if (open_.empty()) return root_;
    PositionedValue& parent = *open_.back();
    if (parent.value.is_array()) return parent.elements.emplace_back();
    return parent.members.back().value;
  }

  bool scalar(Json value) { return placed(std::move(value), consumed()); }

  // The parser reads one byte past a number to see where it ends, except at the end of the text.
  bool number(Json value) {
    std::size_t end = consumed();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    return placed(std::move(value), end);
  }

  bool placed(Json value, std::size_t end) {
    PositionedValue& target = slot();
    target.value = std::move(value);
    target.end = end;
    return true;
  }

  bool open(Json empty_container) {
    if (open_.size() == kMaxNesting) {
      failure_ = "recursion limit exceeded" + position_suffix(text_, consumed());
      return false;
    }
    PositionedValue& target = slot();
    target.value = std::move(empty_container);
    open_.push_back(&target);
    return true;
  }

  bool close() {
    open_.back()->end = consumed();
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  PositionedValue root_;
  std::vector<PositionedValue*> open_;
  std::optional<std::string> failure_;
};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t end) {
  const std::string_view read = text.substr(0, end);
  const auto line = 1 + std::count(read.begin(), read.end(), '\n');
  const auto last_newline = read.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
  return fmt::format(" at line {} column {}", line, column);
}

PositionedValue parse_positioned(std::string_view text) {
  // The parser would skip a byte-order mark; only blanks may stand in front of the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw FileReadError("expected value at line 1 column 1: a byte-order mark is not JSON");
  }
  std::size_t taken = 0;
  TreeBuilder builder(text, &taken);
  const bool parsed =
      Json::sax_parse(property_types::CountingReader(text.data(), &taken),
                      property_types::CountingReader(text.data() + text.size(), &taken), &builder,
                      nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) throw FileReadError(builder.failure().value_or("the JSON text ended early"));
  return std::move(builder.root());
}

}  // namespace quarn::legacy_schema
