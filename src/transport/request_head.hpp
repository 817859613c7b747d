// The RequestHead a session shows the Router, taken from the request as its transport parsed
// it. Both transports give the Router the same view: the method and the target as sent, and the
// first of each header the chain reads (a repeated Content-Length, Content-Type, Origin, Accept
// or Authorization is read as its first occurrence), but X-Forwarded-For, whose occurrences are
// one list.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

// The HTTP/1.1 parser of requests. Its header fields live in secret memory: an upload's target
// carries a database key.
using RequestFields = boost::beast::http::basic_fields<SecretAllocator<char>>;
using RequestParser =
    boost::beast::http::request_parser<boost::beast::http::buffer_body, SecretAllocator<char>>;

// Whether a media type, a Content-Type value or one range of an Accept list, is application/json:
// in any letter case, with any parameters ("application/json; charset=utf-8"), blanks around it.
bool is_json_media_type(std::string_view media);

// An HTTP/1.1 request whose head the parser has read.
RequestHead request_head_from(const boost::beast::http::request_header<RequestFields>& request);

// One header of an HTTP/2 request, in the order the HEADERS block carried them: ":method" and
// ":path" set the method and the target, the lower-case names of the headers the chain reads
// set them unless they were set before, anything else is ignored.
void add_request_header(RequestHead& head, std::string_view name, std::string value);

}  // namespace quarn::transport
