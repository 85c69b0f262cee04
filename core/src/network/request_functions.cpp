/*
 * Sends every service request through one retry loop and turns HTTP statuses into core errors. The
 * public helpers fill an HttpRequest and hand it to perform_request. perform_request stamps the
 * request with the client's key origin and sends it. It then asks classify_status whether the
 * answer succeeds and may be retried, logs the attempt, and sleeps between retries. Result uploads
 * are the strict case: a single attempt, and only 201 succeeds.
 */
#include "network/request_functions.hpp"

#include <algorithm>
#include <chrono>

#include "network/request_log.hpp"
#include "network/url.hpp"
#include "util/sleep.hpp"

namespace kinovel {

std::string service_url(const ServiceClient& client, std::string_view path) {
  return client.base_url + rewrite_trials_path(path);
}

// retry is cleared first, so every return leaves it false except the 5xx branch. Example: a 202
// for a Json request falls out of the switch as an unexpected status. A 503 for a Status request
// is a server error with retry set. A 503 for a result upload is not retried.
std::optional<CoreError> classify_status(RequestKind kind, std::uint16_t status, bool& retry) {
  retry = false;
  const bool result_upload = kind == RequestKind::ResultUpload;
  if (status >= 200 && status <= 299) {
    switch (kind) {
      case RequestKind::Json:
        if (status == 200 || status == 201 || status == 204) return std::nullopt;
        break;
      case RequestKind::Status:
        if (status == 200 || status == 201 || status == 202) return std::nullopt;
        break;
      case RequestKind::Download:
      case RequestKind::VideoUpload:
        return std::nullopt;
      case RequestKind::ResultUpload:
        // Only 201 says the file was stored; any other answer, a 200 included,
        // means the server did not take it, reported as its failure.
        if (status == 201) return std::nullopt;
        return CoreError::http(HttpFailureKind::Server, status);
    }
    return CoreError::http(HttpFailureKind::UnexpectedStatus, status);
  }
  // 401 and 403 become an authentication error that keeps the status, and they are never retried.
  if (status == 401 || status == 403) {
    CoreError refused = CoreError::network(NetworkFailureKind::AuthenticationRequired);
    refused.set_status(status);
    return refused;
  }
  if (status >= 400 && status <= 499) return CoreError::http(HttpFailureKind::Client, status);
  if (status >= 500 && status <= 599) {
    retry = !result_upload;
    return CoreError::http(HttpFailureKind::Server, status);
  }
  // Any status outside 2xx, 4xx and 5xx, such as a 304, lands here; a result upload reports it as
  // a server failure, like its other refusals.
  return CoreError::http(result_upload ? HttpFailureKind::Server : HttpFailureKind::UnexpectedStatus,
                         status);
}

rt::Task<CoreResult<HttpResponse>> perform_request(const ServiceClient& client, RequestKind kind,
                                                   HttpRequest request) {
  request.key_origin = client.base_origin;
  request.url_on_key_origin =
      !client.base_origin.empty() && is_plain_path_on(client.base_url, request.url);

  // max_retries counts retries, not sends: with 3, a request is sent up to four times; a result
  // upload is sent once.
  const std::uint32_t max_retries = kind == RequestKind::ResultUpload ? 0 : client.max_retries;
  for (std::uint32_t attempt = 0;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await send_http(request);
    std::optional<CoreError> failure;
    bool retryable = false;
    if (!response) {
      failure = std::move(response).error();
      retryable = failure->retry_eligible();
    } else {
      // A transport failure decides its own retry eligibility; an answer's is decided by its
      // status, and the server's error detail moves into the failure.
      failure = classify_status(kind, response->status, retryable);
      if (failure) failure->set_detail(std::move(response->error_detail));
    }
    if (log_enabled(LogLevel::Debug)) {
      log_attempt(request, response ? std::optional<std::uint16_t>(response->status) : std::nullopt,
                  failure, attempt + 1, std::chrono::steady_clock::now() - started);
    }
    if (!failure) co_return std::move(*response);
    if (!retryable || attempt >= max_retries) co_return unexpected(std::move(*failure));
    // Back-off: base delay doubled per retry already made, at most 16 times.
    const std::uint32_t shift = std::min<std::uint32_t>(attempt, 4);
    // With a base of 500 ms the waits run 500, 1000, 2000 and 4000 ms, then 8000 ms for every
    // later retry, since the shift stops at 4.
    const std::uint64_t delay_ms = client.retry_base_delay_ms << shift;
    if (log_enabled(LogLevel::Info)) log_retry(request, *failure, attempt + 1, max_retries, delay_ms);
    co_await rt::sleep_ms(delay_ms);
  }
}

rt::Task<CoreResult<ByteBuffer>> download_bytes(const ServiceClient& client, std::string url,
                                                std::optional<std::string> api_key) {
  HttpRequest request{.method = HttpMethod::Get, .url = std::move(url),
                      .api_key = std::move(api_key)};
  // Asks for the body as raw bytes; a failure reading it is returned as the call's error even when
  // the status succeeded.
  request.body_as_bytes = true;
  auto answer = co_await perform_request(client, RequestKind::Download, std::move(request));
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->body_failure) co_return unexpected(std::move(*answer->body_failure));
  co_return std::move(answer->bytes);
}

rt::Task<CoreResult<void>> upload_video(const ServiceClient& client, std::string path,
                                        std::optional<std::string> api_key, std::string trial,
                                        std::string device_id, std::string parameters,
                                        std::string_view video) {
  // The path goes through service_url and so gets the trials rewrite, unlike upload_result.
  HttpRequest request{.method = HttpMethod::Post, .url = service_url(client, path),
                      .api_key = std::move(api_key)};
  request.form = {
      {"trial", trial, std::nullopt, std::nullopt},
      {"device_id", device_id, std::nullopt, std::nullopt},
      {"parameters", parameters, std::nullopt, std::nullopt},
      {"video", video, std::string("video.mov"), std::string("video/quicktime")},
  };
  auto answer = co_await perform_request(client, RequestKind::VideoUpload, std::move(request));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Expected<void, CoreError>{};
}

rt::Task<CoreResult<void>> upload_result(const ServiceClient& client, std::string path,
                                         std::optional<std::string> api_key, std::string trial,
                                         std::string tag, std::string_view file,
                                         std::string file_name) {
  // Built from base_url and path directly, so the path is sent exactly as given.
  HttpRequest request{.method = HttpMethod::Post, .url = client.base_url + path,
                      .api_key = std::move(api_key)};
  request.form = {
      {"trial", trial, std::nullopt, std::nullopt},
      {"tag", tag, std::nullopt, std::nullopt},
      {"media", file, std::move(file_name), std::string("application/octet-stream")},
  };
  auto answer = co_await perform_request(client, RequestKind::ResultUpload, std::move(request));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return Expected<void, CoreError>{};
}

}  // namespace kinovel
