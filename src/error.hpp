// Error: the one failure type of Quarn.
//
// Every fallible operation either returns its result or throws an Error that already carries
// the HTTP status the client will see. Lower-level failures (the database engine, the migration
// runner, the hexadecimal decoder, the cipher, the JSON library) are converted where they happen,
// through the named constructors below, so that each keeps its fixed prefix. An Error becomes
// the answer where a route answers its request (api/respond.hpp); elsewhere one is caught
// only to add context to it or to end what it was doing (a streamed answer cut off).
//
// Thread-safety: Error is a plain value; the functions here keep no state.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quarn {

class Error : public std::exception {
 public:
  Error(std::uint16_t code, std::string msg) : code(code), msg(std::move(msg)) {}

  // The storage failure: a database engine failure, optionally with the context of the
  // statement that met it ("<prefix><engine text>, <context>").
  static Error storage(std::string_view engine_text);
  static Error storage(std::string_view engine_text, std::string_view context);
  // The migration failure: the migration runner's message after the fixed prefix.
  static Error migration(std::string_view runner_text);
  // "Error converting from hex, " + the decoder's text.
  static Error hex(std::string_view decoder_text);
  // "Error in symmetric encryption cypher, " + the cipher's text.
  static Error cipher(std::string_view cipher_text);
  // "JSON formatting error " + the JSON library's text (conversions outside request decoding).
  static Error json(std::string_view json_text);

  // "Error 403 Forbidden, Unexpected owner": how an Error reads inside another message.
  std::string text() const;

  const char* what() const noexcept override { return msg.c_str(); }

  std::uint16_t code;
  std::string msg;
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
