// The one name of an owner. An owner key is hexadecimal, which the server reads in either case,
// so ABCD and abcd are one owner: everything that an owner names, on disk (its database file,
// its files directory, its backups' staging) and in memory (the per-owner state of the request
// runner, the warm connections and the change notifier), is named by the owner text with its
// ASCII letters in lower case, the case the server writes. Every other byte stays as sent: an
// owner text is never percent-decoded.
//
// The owner is folded where it enters: the router, for the owner of a request's path, and the
// commands, for --owner. What a log line or a failure says of an owner is its one name.
//
// Only an owner key is served: hexadecimal, of even length from 2 to 128 (a key of 1 to 64
// bytes). The owner text becomes a file name, so anything else (a "..", a leading "-", a "*",
// a device name, bytes that are not UTF-8) is refused where it enters, before anything touches
// the disk, whatever owners the server admits (400 "Invalid owner").
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

std::string owner_name(std::string_view owner_text);

// Whether `owner_text` is an owner key, in either case.
bool is_owner_key(std::string_view owner_text);

}  // namespace quarn
