#pragma once
// The five request functions every operation sends through. They build the
// URL, attach the API key, retry transport failures and 5xx answers with an
// exponential back-off, classify the status, and decode JSON answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/core_error.hpp"
#include "network/http_exchange.hpp"
#include "network/service_client.hpp"
#include "util/task.hpp"

namespace kinovel {

// Which request function is asking: each accepts its own statuses.
enum class RequestKind { Json, Status, Download, VideoUpload, ResultUpload };

// Sends `request` (its key going only to the base URL's origin) with the
// retries and status classification of `kind`; the answer has a success status.
rt::Task<CoreResult<HttpResponse>> perform_request(const ServiceClient& client, RequestKind kind,
                                                   HttpRequest request);

// The error for `status` under `kind`, or nothing when it is a success.
// `retry` is set when the status may be retried.
std::optional<CoreError> classify_status(RequestKind kind, std::uint16_t status, bool& retry);

// Base URL + path with "/trials" sent as "/activities".
std::string service_url(const ServiceClient& client, std::string_view path);

// Every parameter of these coroutines is taken by value (the client aside):
// a task starts only when awaited, possibly after its caller's temporaries
// are gone. The video and file bytes are the exception: the caller keeps them
// alive until the upload has finished.

// A decoder turns an answer body into T, or gives the reason it cannot. It may
// grow the string's capacity (parser padding) but must not change its text.
template <class T>
using Decoder = Expected<T, std::string> (*)(std::string& body);

// JSON request function: 200/201 decode the body, 204 decodes "null".
template <class T>
rt::Task<CoreResult<T>> json_request(const ServiceClient& client, HttpMethod method,
                                     std::string path, std::optional<std::string> api_key,
                                     std::optional<std::string> body, Decoder<T> decode) {
  HttpRequest request{.method = method, .url = service_url(client, path),
                      .api_key = std::move(api_key), .json_body = std::move(body)};
  auto answer = co_await perform_request(client, RequestKind::Json, std::move(request));
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->status == 204) {
    std::string null_text = "null";
    auto value = decode(null_text);
    if (!value) co_return unexpected(CoreError::unexpected_response());
    co_return std::move(*value);
  }
  if (answer->body_failure) co_return unexpected(CoreError::unexpected_response());
  auto value = decode(answer->body);
  if (!value) co_return unexpected(CoreError::unexpected_response());
  co_return std::move(*value);
}

template <class T>
struct StatusAnswer {
  std::uint16_t status = 0;
  std::optional<T> record;  // none when the body was empty
};

// Status request function: 200, 201 and 202 succeed; an empty body gives no record.
template <class T>
rt::Task<CoreResult<StatusAnswer<T>>> status_request(const ServiceClient& client,
                                                     HttpMethod method, std::string path,
                                                     std::optional<std::string> api_key,
                                                     std::optional<std::string> body,
                                                     Decoder<T> decode) {
  HttpRequest request{.method = method, .url = service_url(client, path),
                      .api_key = std::move(api_key), .json_body = std::move(body)};
  auto answer = co_await perform_request(client, RequestKind::Status, std::move(request));
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->body_failure) co_return unexpected(std::move(*answer->body_failure));
  StatusAnswer<T> result;
  result.status = answer->status;
  if (!answer->body.empty()) {
    auto value = decode(answer->body);
    if (!value) co_return unexpected(CoreError::unexpected_response());
    result.record.emplace(std::move(*value));
  }
  co_return result;
}

// Byte download function: GET of an absolute URL, any 2xx, whole body.
rt::Task<CoreResult<ByteBuffer>> download_bytes(const ServiceClient& client, std::string url,
                                                 std::optional<std::string> api_key);

// Video upload function: multipart trial, device_id, parameters, video.
rt::Task<CoreResult<void>> upload_video(const ServiceClient& client, std::string path,
                                        std::optional<std::string> api_key, std::string trial,
                                        std::string device_id, std::string parameters,
                                        std::string_view video);

// Result upload function: one attempt, 201 only; path not rewritten.
rt::Task<CoreResult<void>> upload_result(const ServiceClient& client, std::string path,
                                         std::optional<std::string> api_key, std::string trial,
                                         std::string tag, std::string_view file,
                                         std::string file_name);

}  // namespace kinovel
