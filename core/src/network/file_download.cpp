/*
 * Runs one GET whose 2xx body streams into a newly created file through a FileSink. It returns the
 * file's size and SHA-256, a local errno, or the transfer's CoreError.
 */
#include "network/file_download.hpp"

#include "network/request_functions.hpp"

namespace kinovel {

rt::Task<CoreResult<FileDownload>> download_to_file(const ServiceClient& client, std::string url,
                                                    std::optional<std::string> api_key, std::string path) {
  FileSink sink(std::move(path));
  FileDownload result;
  if (!sink.is_open()) {
    result.file_errno = sink.errno_value();
    co_return result;
  }
  HttpRequest request{.method = HttpMethod::Get, .url = std::move(url), .api_key = std::move(api_key)};
  request.body_file = &sink;
  auto answer = co_await perform_request(client, RequestKind::Download, std::move(request));
  // A write that failed is the first cause, whatever the transfer then reported.
  if (sink.errno_value() != 0) {
    result.file_errno = sink.errno_value();
    co_return result;
  }
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->body_failure) co_return unexpected(std::move(*answer->body_failure));
  // This is reached only when nothing failed, so the file is kept. Every earlier co_return leaves
  // the sink unfinished, and its destructor removes the partial file.
  if (!sink.finish(result.file)) result.file_errno = sink.errno_value();
  co_return result;
}

}  // namespace kinovel
