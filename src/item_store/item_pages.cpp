#include "item_store/item_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "item_store/properties.hpp"

namespace quarn::item_store {

namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// One member of the object being written. Both are Json values, so that the serialiser that
// writes Json::dump's text writes them; a text is assigned into the string a member already
// holds, so that after the first items a page allocates nothing per member.
struct Member {
  Json name = Json::value_t::string;
  Json value;
};

void assign_text(Json& target, std::string_view text) {
  if (target.is_string()) {
    target.get_ref<std::string&>().assign(text);
  } else {
    target = std::string(text);
  }
}

// One property table's rows for the page, taken item by item as the statement steps.
class TableRows {
 public:
  explicit TableRows(sql::Statement&& statement) : statement_(std::move(statement)) {
    more_ = statement_.step();
  }

  // Hands each row of the item at `position` to `take(name, statement)`.
  template <class Take>
  void take(std::int64_t position, Take&& take) {
    while (more_ && statement_.column_int64(0) == position) {
      take(statement_.column_text_view(1), statement_);
      more_ = statement_.step();
    }
  }

 private:
  sql::Statement statement_;
  bool more_ = false;
};

class PageWriter {
 public:
  PageWriter(const property_types::SchemaMap& schema, JsonText& out)
      : schema_(schema),
        out_(out),
        serializer_(
            std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out.text),
            ' ') {}

  // Gathers the members of one item in the order item_base_to_json sets them, then writes them.
  void item(TableRows& integers, TableRows& strings, TableRows& reals, std::int64_t position,
            const sql::ItemBase& base, const std::optional<std::string>* snippet, bool comma) {
    used_ = 0;
    // Every row is converted before anything is written, and in the same order as before, so
    // that the warnings of rows the schema does not admit come as they came.
    integers.take(position, [&](std::string_view name, sql::Statement& row) {
      if (auto value = read_integer_property(schema_, named(name), row.column_int64(2))) {
        add().value = std::move(*value);
      }
    });
    strings.take(position, [&](std::string_view name, sql::Statement& row) {
      const std::string_view text = row.column_text_view(2);
      if (admits_string_property(schema_, named(name), text)) assign_text(add().value, text);
    });
    reals.take(position, [&](std::string_view name, sql::Statement& row) {
      if (auto value = read_real_property(schema_, named(name), row.column_double(2))) {
        add().value = std::move(*value);
      }
    });
    assign_text(add("id").value, base.id);
    assign_text(add("type").value, base.type);
    add("dateCreated").value = base.date_created;
    add("dateModified").value = base.date_modified;
    add("dateServerModified").value = base.date_server_modified;
    add("deleted").value = base.deleted;
    if (snippet != nullptr) {
      Json& value = add("_snippet").value;
      if (*snippet) {
        assign_text(value, **snippet);
      } else {
        value = nullptr;
      }
    }
    if (comma && out_.writable) out_.text += ',';
    if (out_.writable) write();
  }

 private:
  // The name of the next member, into that member's own string: the schema is looked up by it
  // without a copy of its own, and a row that is not admitted leaves the member unused.
  const std::string& named(std::string_view name) {
    if (used_ == members_.size()) members_.emplace_back();
    std::string& slot = members_[used_].name.get_ref<std::string&>();
    slot.assign(name);
    return slot;
  }
  Member& add() { return members_[used_++]; }
  Member& add(std::string_view name) {
    named(name);
    return add();
  }

  // The members in ascending byte order of their names, as a Json object keeps them; of
  // members with equal names the last one set, as an object's member is replaced.
  void write() {
    order_.resize(used_);
    for (std::size_t i = 0; i < used_; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
      const auto& left = members_[a].name.get_ref<const std::string&>();
      const auto& right = members_[b].name.get_ref<const std::string&>();
      return left < right || (left == right && a < b);
    });
    const std::size_t start = out_.text.size();
    try {
      out_.text += '{';
      bool first = true;
      for (std::size_t k = 0; k < used_; ++k) {
        const Member& member = members_[order_[k]];
        if (k + 1 < used_ && members_[order_[k + 1]].name == member.name) continue;
        if (!first) out_.text += ',';
        first = false;
        serializer_.dump(member.name, false, false, 0);
        out_.text += ':';
        serializer_.dump(member.value, false, false, 0);
      }
      out_.text += '}';
    } catch (const Json::exception&) {
      out_.text.resize(start);
      out_.writable = false;
    }
  }

  const property_types::SchemaMap& schema_;
  JsonText& out_;
  Serializer serializer_;
  std::vector<Member> members_;  // the first used_ are the current item's, in the order set
  std::size_t used_ = 0;
  std::vector<std::size_t> order_;
};

}  // namespace

void append_items(sql::Transaction& tx, const property_types::SchemaMap& schema,
                  std::span<const sql::ItemBase> items, JsonText& out, const ItemPage& page) {
  if (items.empty()) return;
  std::vector<std::int64_t> rowids;
  rowids.reserve(items.size());
  for (const sql::ItemBase& item : items) rowids.push_back(item.rowid);
  TableRows integers(sql::page_integers(tx, rowids));
  TableRows strings(sql::page_strings(tx, rowids));
  TableRows reals(sql::page_reals(tx, rowids));
  PageWriter writer(schema, out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    writer.item(integers, strings, reals, static_cast<std::int64_t>(i), items[i],
                page.snippets.empty() ? nullptr : &page.snippets[i], i > 0 || page.follows_item);
  }
}

}  // namespace quarn::item_store
