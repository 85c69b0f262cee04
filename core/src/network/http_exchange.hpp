#pragma once
// One HTTP exchange: a request sent on the shared client, redirects followed
// here (not by libcurl, so the API key never leaves the base URL's origin),
// the whole body read into memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/core_error.hpp"
#include "util/byte_buffer.hpp"
#include "util/task.hpp"

namespace kinovel {

class FileSink;

enum class HttpMethod { Get, Post, Put, Patch, Delete };
const char* method_name(HttpMethod m);

// One part of a multipart form. `data` is not copied: it must outlive the
// exchange. Names, file names and values are escaped by libcurl's MIME API.
struct FormPart {
  std::string name;
  std::string_view data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent as x-api-key, but only to `key_origin` (scheme://host:port).
  std::optional<std::string> api_key = {};
  std::optional<std::string> json_body = {};  // sent as application/json
  std::vector<FormPart> form = {};            // sent as multipart/form-data when not empty
  bool body_as_bytes = false;                 // receive into HttpResponse::bytes, not body
  FileSink* body_file = nullptr;              // a 2xx body goes into this file instead
  // Set by the request layer from the service client, which outlives the request.
  std::string_view key_origin = {};
  // Set when `url` is known to be on `key_origin` (a plain path on the base
  // URL): the first hop then needs no URL parse.
  bool url_on_key_origin = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // with room for the JSON parser's padding
  ByteBuffer bytes;  // instead of body, when the request asked for bytes
  // Set when the head arrived but reading the body failed: that failure,
  // already classified.
  std::optional<CoreError> body_failure;
  // For a status of 300 or more not followed: what the answer says about the
  // error (failure_detail.hpp), free of credentials; empty when it says nothing.
  std::string error_detail;
};

// Sends the request (awaited at once by its caller, which keeps `request`
// alive). A failure before any response head is a Network
// CoreError (Timeout, CannotConnect or Other); too many redirects is Other.
rt::Task<CoreResult<HttpResponse>> send_http(const HttpRequest& request);

// How a libcurl failure is reported; `detail` is also its detail().
CoreError classify_transport_failure(int curl_code, std::string_view detail);

}  // namespace kinovel
