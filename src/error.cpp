/*
 * Builds failures and puts their codes and statuses into words. One table, indexed by ErrorCode,
 * holds the name and status of each class; the Error constructor takes its status from there, and
 * a compile-time check ties the table to the enumeration. The named constructors put fixed wording
 * before a lower layer's text and choose the class. A second table, searched by status, supplies
 * the reason phrase that text() places between status and message.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace quarn {

namespace {
// Every storage failure and every migration failure of the system starts with one of these.
constexpr std::string_view kStoragePrefix = "Database access error: ";
// Ends in a comma where the storage prefix ends in a colon. The runner's text is appended
// directly, so the separator has to be part of the constant.
constexpr std::string_view kMigrationPrefix = "Database migration error, ";

// A row's position is its code's numeric value, because error_class indexes here without
// searching. A new code therefore needs its row at the same place as in the enumeration, whatever
// its status: the first five rows are 404 and stand before the 400 ones.
constexpr ErrorClass kClasses[] = {
    {ErrorCode::endpoint_not_found, "endpoint_not_found", 404},
    {ErrorCode::content_length_required, "content_length_required", 404},
    {ErrorCode::body_too_large, "body_too_large", 404},
    {ErrorCode::content_type_not_json, "content_type_not_json", 404},
    {ErrorCode::body_not_decoded, "body_not_decoded", 404},
    {ErrorCode::request_invalid, "request_invalid", 400},
    {ErrorCode::owner_invalid, "owner_invalid", 400},
    {ErrorCode::database_key_empty, "database_key_empty", 400},
    {ErrorCode::database_key_invalid, "database_key_invalid", 400},
    {ErrorCode::database_key_too_short, "database_key_too_short", 400},
    {ErrorCode::plugin_credential_invalid, "plugin_credential_invalid", 400},
    {ErrorCode::item_id_invalid, "item_id_invalid", 400},
    {ErrorCode::property_name_invalid, "property_name_invalid", 400},
    {ErrorCode::property_blocklisted, "property_blocklisted", 400},
    {ErrorCode::property_type_unknown, "property_type_unknown", 400},
    {ErrorCode::property_not_in_schema, "property_not_in_schema", 400},
    {ErrorCode::value_type, "value_type", 400},
    {ErrorCode::edge_ends_invalid, "edge_ends_invalid", 400},
    {ErrorCode::edge_reference_invalid, "edge_reference_invalid", 400},
    {ErrorCode::search_invalid, "search_invalid", 400},
    {ErrorCode::full_text_query_invalid, "full_text_query_invalid", 400},
    {ErrorCode::full_text_not_chosen, "full_text_not_chosen", 400},
    {ErrorCode::full_text_property_not_text, "full_text_property_not_text", 400},
    {ErrorCode::json_invalid, "json_invalid", 400},
    {ErrorCode::file_hash_mismatch, "file_hash_mismatch", 400},
    {ErrorCode::backup_invalid, "backup_invalid", 400},
    {ErrorCode::backup_key_mismatch, "backup_key_mismatch", 400},
    {ErrorCode::container_name_invalid, "container_name_invalid", 400},
    {ErrorCode::plugin_target_not_found, "plugin_target_not_found", 400},
    {ErrorCode::owner_not_admitted, "owner_not_admitted", 403},
    {ErrorCode::plugin_key_change_refused, "plugin_key_change_refused", 403},
    {ErrorCode::item_not_found, "item_not_found", 404},
    {ErrorCode::edge_end_not_found, "edge_end_not_found", 404},
    {ErrorCode::edge_not_found, "edge_not_found", 404},
    {ErrorCode::file_item_not_found, "file_item_not_found", 404},
    {ErrorCode::item_changed, "item_changed", 409},
    {ErrorCode::purge_item_not_deleted, "purge_item_not_deleted", 409},
    {ErrorCode::file_exists, "file_exists", 409},
    {ErrorCode::key_change_under_way, "key_change_under_way", 409},
    {ErrorCode::database_open_elsewhere, "database_open_elsewhere", 409},
    {ErrorCode::restore_under_way, "restore_under_way", 409},
    {ErrorCode::owner_has_database, "owner_has_database", 409},
    {ErrorCode::owner_has_two_spellings, "owner_has_two_spellings", 409},
    {ErrorCode::too_many_waiting, "too_many_waiting", 503},
    {ErrorCode::body_memory_full, "body_memory_full", 503},
    {ErrorCode::wrong_database_key, "wrong_database_key", 500},
    {ErrorCode::id_taken, "id_taken", 500},
    {ErrorCode::file_not_found, "file_not_found", 500},
    {ErrorCode::file_item_invalid, "file_item_invalid", 500},
    {ErrorCode::stored_schema_invalid, "stored_schema_invalid", 500},
    {ErrorCode::hex_invalid, "hex_invalid", 500},
    {ErrorCode::cipher_failure, "cipher_failure", 500},
    {ErrorCode::storage_failure, "storage_failure", 500},
    {ErrorCode::database_damaged, "database_damaged", 500},
    {ErrorCode::migration_failure, "migration_failure", 500},
    {ErrorCode::file_io_failure, "file_io_failure", 500},
    {ErrorCode::plugin_failure, "plugin_failure", 500},
    {ErrorCode::internal_error, "internal_error", 500},
};

// Compares each row's code with its index, which catches a swapped, repeated or skipped row.
// Without the owner_invalid row, for example, database_key_empty would stand at index 6 while its
// value is 7, and the result would be false.
constexpr bool in_code_order() {
  for (std::size_t i = 0; i < std::size(kClasses); ++i) {
    if (static_cast<std::size_t>(kClasses[i].code) != i) return false;
  }
  // The loop alone would accept a table that stops early, so the row count is checked too. This
  // takes internal_error as the last enumerator; a new code has to go before it.
  return static_cast<std::size_t>(ErrorCode::internal_error) + 1 == std::size(kClasses);
}
// A mismatch stops the build, which is why the lookup needs no search at run time.
static_assert(in_code_order(), "kClasses holds every ErrorCode once, in the enumeration's order");

}  // namespace

// The span views a constant table of static storage, so callers may keep it for the life of the
// program.
std::span<const ErrorClass> error_classes() {
  return kClasses;
}

// The index is not checked: the code must be one of the enumerators, not a number cast to the
// type. Each Error constructor comes through here for its status.
const ErrorClass& error_class(ErrorCode code) {
  return kClasses[static_cast<std::size_t>(code)];
}

Error Error::storage(std::string_view engine_text) {
  return storage(ErrorCode::storage_failure, engine_text);
}

// Only the class changes with the code; the wording keeps the storage prefix. A failure made with
// wrong_database_key thus reads like other storage failures and is told apart by its code.
Error Error::storage(ErrorCode code, std::string_view engine_text) {
  return Error(code, fmt::format("{}{}", kStoragePrefix, engine_text));
}

// Joins the context with the same comma and space that context_str appends, so both routes give
// one form: "disk full" with "reading items" becomes "Database access error: disk full, reading
// items".
Error Error::storage(std::string_view engine_text, std::string_view context) {
  return Error(ErrorCode::storage_failure,
               fmt::format("{}{}, {}", kStoragePrefix, engine_text, context));
}

Error Error::migration(std::string_view runner_text) {
  return Error(ErrorCode::migration_failure, fmt::format("{}{}", kMigrationPrefix, runner_text));
}

Error Error::hex(std::string_view decoder_text) {
  return Error(ErrorCode::hex_invalid, fmt::format("Error converting from hex, {}", decoder_text));
}

Error Error::cipher(std::string_view cipher_text) {
  return Error(ErrorCode::cipher_failure,
               fmt::format("Error in symmetric encryption cypher, {}", cipher_text));
}

// Its class is answered 400, while those of the hex and cipher failures are answered 500. No comma
// stands before the library's text, unlike in those two.
Error Error::json(std::string_view json_text) {
  return Error(ErrorCode::json_invalid, fmt::format("JSON formatting error {}", json_text));
}

// The phrase is looked up from the status member, not from the code. Every status in the class
// table has a phrase, so an item_not_found with the message "gone" reads "Error 404 Not Found,
// gone".
std::string Error::text() const {
  return fmt::format("Error {:03} {}, {}", status, reason_phrase(status), msg);
}

namespace {

// The registered reason phrases, by status.
constexpr std::pair<std::uint16_t, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(std::uint16_t code) {
  // The binary search needs the phrase table in ascending order of status; an entry added out of
  // place could hide itself or others.
  const auto* found = std::lower_bound(
      std::begin(kReasonPhrases), std::end(kReasonPhrases), code,
      [](const auto& entry, std::uint16_t wanted) { return entry.first < wanted; });
  // The search stops at the first status not below the wanted one, so equality must still be
  // tested: 419 lands on 421 and gives an empty phrase. The end test comes first because 600 lands
  // past the last entry, which must not be read.
  return found != std::end(kReasonPhrases) && found->first == code ? found->second : "";
}

}  // namespace quarn
