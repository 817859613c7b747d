#include "json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>

#include "debug_text.hpp"

namespace quarn {

void JsonText::append(const Json& value) {
  try {
    text += value.dump();
  } catch (const Json::exception&) {
    writable = false;
  }
}

namespace json {

namespace {

// Hands the text to the parser byte by byte and counts the bytes taken: the parser reports no
// position of its own except for syntax errors, so a refusal met while building the tree can
// say where it was met with this count.
class CountingReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingReader(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingReader& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingReader operator++(int) {
    CountingReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingReader& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// The names the parser gives to what it expected; anything else after "; expected " in its
// message is not taken.
constexpr std::array<std::string_view, 14> kTokenNames = {"true literal",
                                                          "false literal",
                                                          "null literal",
                                                          "string literal",
                                                          "number literal",
                                                          "'['",
                                                          "'{'",
                                                          "']'",
                                                          "'}'",
                                                          "':'",
                                                          "','",
                                                          "end of input",
                                                          "'[', '{', or a literal",
                                                          "unknown token"};

// The parser's account of a syntax error, without the bytes it had read: it quotes them
// ("last read: '...'"), and they may be a credential.
std::string syntax_failure(std::string_view text) {
  const auto start = text.find("syntax error");
  if (start == std::string_view::npos) return "syntax error";
  text.remove_prefix(start);
  const auto quoted = text.find("; last read: '");
  if (quoted == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, quoted));
  for (std::string_view name : kTokenNames) {
    if (text.ends_with(fmt::format("'; expected {}", name))) {
      out += fmt::format("; expected {}", name);
      break;
    }
  }
  return out;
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

// What the reading of a text refused, before it is worded for the tree that was being built.
struct Fault {
  enum Kind { byte_order_mark, syntax, number_out_of_range, too_deep, duplicate_key };
  Kind kind = syntax;
  std::size_t at = 0;   // the bytes read when it was met
  std::string account;  // syntax, number_out_of_range: the parser's account, as the tree keeps it
};

// The plain tree: a Json, built in place. An object cannot hold a key twice, so a repeated key
// is refused.
class PlainTree {
 public:
  explicit PlainTree(Json& root) : root_(root) {}

  // Of the parser's account of a failure, the plain tree keeps what does not quote the text.
  static std::string account(std::string_view parser_text) { return syntax_failure(parser_text); }

  std::size_t depth() const { return open_.size(); }
  template <class V>
  void scalar(V&& value, std::size_t) {
    put(std::forward<V>(value));
  }
  void open(Json&& empty, std::size_t) { open_.push_back(put(std::move(empty))); }
  void close(std::size_t) { open_.pop_back(); }
  bool key(std::string& key, std::size_t) {
    auto [slot, inserted] = open_.back()->get_ref<JsonObject&>().try_emplace(key);
    member_ = &slot->second;
    return inserted;
  }

 private:
  // Places a finished value where the parser is: the root, the open array, or the member whose
  // key came last.
  template <class V>
  Json* put(V&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(value));
      return &array.back();
    }
    *member_ = Json(std::forward<V>(value));
    return member_;
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, innermost last
  Json* member_ = nullptr;   // the value slot of the last key in the innermost object
};

// The positioned tree: every value with where it ends, every member in file order.
class PositionedTree {
 public:
  PositionedValue& root() { return root_; }

  // The positioned tree keeps the parser's whole account, quotes included.
  static std::string account(std::string_view parser_text) { return without_tag(parser_text); }

  std::size_t depth() const { return open_.size(); }
  template <class V>
  void scalar(V&& value, std::size_t end) {
    PositionedValue& target = slot();
    target.value = Json(std::forward<V>(value));
    target.end = end;
  }
  void open(Json&& empty, std::size_t) {
    PositionedValue& target = slot();
    target.value = std::move(empty);
    open_.push_back(&target);
  }
  void close(std::size_t end) {
    open_.back()->end = end;
    open_.pop_back();
  }
  bool key(std::string& key, std::size_t end) {
    open_.back()->members.push_back({std::move(key), end, {}});
    return true;
  }

 private:
  // Where the next value goes: the root, the next element of the open array, or the value of the
  // key just read. The containers on the open stack are never appended to while a child of
  // theirs is open, so the pointers to them stay valid.
  PositionedValue& slot() {
    if (open_.empty()) return root_;
    PositionedValue& parent = *open_.back();
    if (parent.value.is_array()) return parent.elements.emplace_back();
    return parent.members.back().value;
  }

  PositionedValue root_;
  std::vector<PositionedValue*> open_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The one reader of JSON text: builds `Tree` from the parser's events and refuses, by stopping
// the parser, what no tree may hold (nesting beyond kMaxNesting) and what the tree cannot hold
// (a repeated key). Parse errors are recorded rather than thrown.
template <class Tree>
class StrictBuilder {
 public:
  StrictBuilder(std::string_view text, Tree& tree) : text_(text), tree_(tree) {}

  // Reads the whole text; on false, fault() says why.
  bool read() {
    // The parser would skip a byte-order mark in front of the value; only blanks may stand there.
    if (text_.starts_with("\xEF\xBB\xBF")) return refuse(Fault::byte_order_mark, 0);
    // Strict parsing: no comments, and nothing but blanks after the value.
    return Json::sax_parse(CountingReader(text_.data(), &taken_),
                           CountingReader(text_.data() + text_.size(), &taken_), this,
                           Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  }
  const Fault& fault() const { return fault_; }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(Json::number_integer_t value) { return number(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return number(value); }
  bool string(std::string& value) { return scalar(std::move(value)); }
  // Never produced by the text parser.
  bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    return tree_.key(key, taken_) || refuse(Fault::duplicate_key, taken_);
  }

  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& error) {
    // 406: a number too large for a double ("1e999"); every other id here is a syntax error.
    fault_ = {error.id == 406 ? Fault::number_out_of_range : Fault::syntax, at,
              Tree::account(error.what())};
    return false;
  }

 private:
  template <class V>
  bool scalar(V&& value) {
    tree_.scalar(std::forward<V>(value), taken_);
    return true;
  }

  // The parser reads one byte past a number to see where it ends, except at the end of the text.
  template <class V>
  bool number(V value) {
    std::size_t end = taken_;
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    tree_.scalar(value, end);
    return true;
  }

  bool open(Json&& empty) {
    if (tree_.depth() == kMaxNesting) return refuse(Fault::too_deep, taken_);
    tree_.open(std::move(empty), taken_);
    return true;
  }

  bool close() {
    tree_.close(taken_);
    return true;
  }

  bool refuse(Fault::Kind kind, std::size_t at) {
    fault_ = {kind, at, {}};
    return false;
  }

  std::string_view text_;
  Tree& tree_;
  std::size_t taken_ = 0;  // bytes the parser has taken so far
  Fault fault_;
};

constexpr std::string_view kByteOrderMarkRefusal =
    "expected value at line 1 column 1: a byte-order mark is not JSON";

// Where the parser stood after taking `taken` bytes of `text`, counted as the parser counts:
// lines from 1, columns as the bytes taken on the line.
struct Position {
  std::size_t line;
  std::size_t column;
};

Position position_of(std::string_view text, std::size_t taken) {
  const std::string_view read = text.substr(0, std::min(taken, text.size()));
  const auto newline = read.rfind('\n');
  return {1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n')),
          newline == std::string_view::npos ? taken : taken - newline - 1};
}

DecodeError plain_refusal(std::string_view text, const Fault& fault) {
  const Position at = position_of(text, fault.at);
  const std::string where = fmt::format("line {}, column {}", at.line, at.column);
  switch (fault.kind) {
    case Fault::byte_order_mark:
      return {std::string(kByteOrderMarkRefusal)};
    case Fault::syntax:
      return {fmt::format("parse error at {}: {}", where, fault.account)};
    case Fault::number_out_of_range:
      return {
          fmt::format("number out of range at {}: expected a number that fits a double", where)};
    case Fault::too_deep:
      return {fmt::format("recursion limit exceeded at {}: more than {} levels of nesting", where,
                          kMaxNesting)};
    case Fault::duplicate_key:
      return {fmt::format("duplicate field at {}", where)};
  }
  return {};
}

DecodeError positioned_refusal(std::string_view text, const Fault& fault) {
  if (fault.kind == Fault::byte_order_mark) return {std::string(kByteOrderMarkRefusal)};
  if (fault.kind == Fault::too_deep) {
    return {"recursion limit exceeded" + position_suffix(text, fault.at)};
  }
  // A syntax error or a number too large for a double: the positioned tree keeps a repeated key.
  return {fault.account};
}

// The kind with the value: "integer `5`", "string \"yes\"", "null", "map".
std::string describe_kind(const Json& value) {
  using Kind = Json::value_t;
  const std::string_view kind = kind_name(value);
  switch (value.type()) {
    case Kind::boolean:
      return fmt::format("{} `{}`", kind, value.get<bool>());
    case Kind::number_integer:
      return fmt::format("{} `{}`", kind, value.get<std::int64_t>());
    case Kind::number_unsigned:
      return fmt::format("{} `{}`", kind, value.get<std::uint64_t>());
    case Kind::number_float:
      return fmt::format("{} `{}`", kind, value.get<double>());
    case Kind::string:
      return fmt::format("{} \"{}\"", kind,
                         debug_text::shown_value(value.get_ref<const std::string&>()));
    default:
      return std::string(kind);
  }
}

}  // namespace

Decoded<Json> parse_strict(std::string_view text) {
  Json root;
  PlainTree tree(root);
  StrictBuilder builder(text, tree);
  if (!builder.read()) return plain_refusal(text, builder.fault());
  return root;
}

Decoded<PositionedValue> parse_positioned(std::string_view text) {
  PositionedTree tree;
  StrictBuilder builder(text, tree);
  if (!builder.read()) return positioned_refusal(text, builder.fault());
  return std::move(tree.root());
}

std::string position_suffix(std::string_view text, std::size_t end) {
  const Position at = position_of(text, end);
  return fmt::format(" at line {} column {}", at.line, at.column);
}

std::string_view kind_name(const Json& value) {
  using Kind = Json::value_t;
  switch (value.type()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number_integer:
    case Kind::number_unsigned:
      return "integer";
    case Kind::number_float:
      return "floating point";
    case Kind::string:
      return "string";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    default:
      return "value";
  }
}

DecodeError wrong_kind(const Json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_kind(value), expected)};
}

std::string shown_text(const Json& value) {
  return debug_text::shown_value(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool is_signed_64(const Json& value) {
  return value.is_number_integer() &&
         (!value.is_number_unsigned() ||
          value.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace json

}  // namespace quarn
