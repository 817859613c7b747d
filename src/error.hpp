// Error: the one failure type of Quarn.
//
// Every fallible operation either returns its result or throws an Error that already carries
// its failure class (an ErrorCode) and so the HTTP status the client will see. Lower-level
// failures (the database engine, the migration runner, the hexadecimal decoder, the cipher, the
// JSON library) are converted where they happen, through the named constructors below, so that
// each keeps its fixed prefix. An Error becomes the answer where a route answers its request
// (api/respond.hpp); elsewhere one is caught only to add context to it or to end what it was
// doing (a streamed answer cut off).
//
// Thread-safety: Error is a plain value; the functions here keep no state.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn {

// The failure classes a client can tell apart without reading message texts. Each has a stable
// snake_case name (the "code" of a failure answered as JSON; docs/HTTP_API.md lists them) and the
// one status it is answered with. A class is never renamed or given another status: clients
// branch on them.
enum class ErrorCode : std::uint8_t {
  // Refused at the request's head or body, before any route ran: all answered 404 "Endpoint not
  // found", as a request no route takes.
  endpoint_not_found,
  content_length_required,
  body_too_large,
  content_type_not_json,
  body_not_decoded,
  // 400: the request cannot be served as it stands.
  request_invalid,
  owner_invalid,
  database_key_empty,
  database_key_invalid,
  database_key_too_short,
  plugin_credential_invalid,
  item_id_invalid,
  property_name_invalid,
  property_blocklisted,
  property_type_unknown,
  property_not_in_schema,
  value_type,
  edge_ends_invalid,
  edge_reference_invalid,
  search_invalid,
  full_text_query_invalid,
  full_text_not_chosen,
  full_text_property_not_text,
  json_invalid,
  file_hash_mismatch,
  backup_invalid,
  backup_key_mismatch,
  container_name_invalid,
  plugin_target_not_found,
  // 403
  owner_not_admitted,
  plugin_key_change_refused,
  // 404
  item_not_found,
  edge_end_not_found,
  edge_not_found,
  file_item_not_found,
  // 409
  item_changed,
  purge_item_not_deleted,
  file_exists,
  key_change_under_way,
  database_open_elsewhere,
  restore_under_way,
  owner_has_database,
  owner_has_two_spellings,
  // 503
  too_many_waiting,
  body_memory_full,
  // 500
  wrong_database_key,
  id_taken,
  file_not_found,
  file_item_invalid,
  stored_schema_invalid,
  hex_invalid,
  cipher_failure,
  storage_failure,
  database_damaged,
  migration_failure,
  file_io_failure,
  plugin_failure,
  internal_error,
};

// A failure class as clients see it.
struct ErrorClass {
  ErrorCode code;
  std::string_view name;  // "item_not_found"
  std::uint16_t status;   // 404
};

// Every class, in the order of ErrorCode.
std::span<const ErrorClass> error_classes();
const ErrorClass& error_class(ErrorCode code);

class Error : public std::exception {
 public:
  Error(ErrorCode code, std::string msg)
      : status(error_class(code).status), code(code), msg(std::move(msg)) {}
  // With what the client may read of where its request went wrong (a decoder's position).
  Error(ErrorCode code, std::string msg, std::string detail)
      : status(error_class(code).status),
        code(code),
        msg(std::move(msg)),
        detail(std::move(detail)) {}

  // The storage failure: a database engine failure, optionally with the context of the
  // statement that met it ("<prefix><engine text>, <context>"); a storage failure of a class of
  // its own (a file the key does not open: wrong_database_key) is told apart by the caller, who
  // knows the engine's result code.
  static Error storage(std::string_view engine_text);
  static Error storage(std::string_view engine_text, std::string_view context);
  static Error storage(ErrorCode code, std::string_view engine_text);
  // The migration failure: the migration runner's message after the fixed prefix.
  static Error migration(std::string_view runner_text);
  // "Error converting from hex, " + the decoder's text.
  static Error hex(std::string_view decoder_text);
  // "Error in symmetric encryption cypher, " + the cipher's text.
  static Error cipher(std::string_view cipher_text);
  // "JSON formatting error " + the JSON library's text (conversions outside request decoding).
  static Error json(std::string_view json_text);

  // The snake_case name of its class.
  std::string_view code_name() const { return error_class(code).name; }
  // "Error 403 Forbidden, Unexpected owner": how an Error reads inside another message.
  std::string text() const;

  const char* what() const noexcept override { return msg.c_str(); }

  std::uint16_t status;
  ErrorCode code;
  std::string msg;
  std::optional<std::string> detail;
};

// ErrorContext: runs `engine_call`; a storage failure it throws leaves with ", " and `context`
// appended to its message. Wrap only calls into the database engine with it.
template <class F>
decltype(auto) context_str(std::string_view context, F&& engine_call) {
  try {
    return engine_call();
  } catch (Error& error) {
    error.msg.append(", ").append(context);
    throw;
  }
}

// The standard reason phrase of an HTTP status ("Forbidden"), empty when it has none.
std::string_view reason_phrase(std::uint16_t code);

}  // namespace quarn
