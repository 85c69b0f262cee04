/*
 * Drives the server's asynchronous session archive. prepare_archive asks the server to start
 * packing a session, with or without videos, and returns an Archive handle. archive_status polls
 * the on-ready endpoint and, on a 200, stores the archive's URL in the client's archive_urls
 * cache. archive_url reads that cache first and asks the endpoint again only on a miss.
 * archive_data and archive_to_file both go through archive_url before downloading, so they succeed
 * only once the server answers 200 with a record.
 */
#include "provider/archives.hpp"

#include "models/decode.hpp"
#include "models/wire_conversion.hpp"
#include "network/file_download.hpp"
#include "network/request_functions.hpp"
#include "network/url.hpp"
#include "provider/fetch.hpp"

namespace kinovel::provider {

namespace {

rt::Task<CoreResult<StatusAnswer<models::ArchiveReadyResponse>>> on_ready(const ServiceClient& client,
                                                                          const Archive& archive) {
  // Shared by archive_status and archive_url; it returns the HTTP status with an optional decoded
  // record, so callers can tell 202 from 200.
  return status_request<models::ArchiveReadyResponse>(
      client, HttpMethod::Get, build_path("/logs/{}/on-ready/", archive.id), client.api_key,
      std::nullopt, &models::decode<models::ArchiveReadyResponse>);
}

}  // namespace

rt::Task<CoreResult<Archive>> prepare_archive(const ServiceClient& client, std::string session_id,
                                              bool with_videos) {
  const std::string path = build_path("/sessions/{}/async-download/", session_id) +
                           "?with_videos=" + (with_videos ? "true" : "false");
  auto wire = co_await get_json<models::AsyncDownloadResponse>(client, path);
  if (!wire) co_return unexpected(std::move(wire).error());
  co_return models::to_archive(std::move(*wire));
}

rt::Task<CoreResult<ArchiveStatus>> archive_status(const ServiceClient& client, Archive archive) {
  auto answer = co_await on_ready(client, archive);
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->status == 202) co_return ArchiveStatus{ArchiveStatusProcessing{}};
  if (answer->status != 200 || !answer->record) co_return unexpected(CoreError::unexpected_response());
  // The URL is cached under the archive id, so a later archive_url needs no second request.
  client.archive_urls.insert(archive.id, std::move(answer->record->url));
  co_return ArchiveStatus{ArchiveStatusReady{}};
}

rt::Task<CoreResult<std::string>> archive_url(const ServiceClient& client, Archive archive) {
  // A cache hit returns at once, without contacting the server.
  if (std::optional<std::string> url = client.archive_urls.find(archive.id)) co_return std::move(*url);
  auto answer = co_await on_ready(client, archive);
  if (!answer) co_return unexpected(std::move(answer).error());
  // Unlike archive_status, a 202 here is an error, because a URL exists only once the archive is
  // ready.
  if (answer->status != 200 || !answer->record) co_return unexpected(CoreError::unexpected_response());
  client.archive_urls.insert(archive.id, answer->record->url);
  co_return std::move(answer->record->url);
}

rt::Task<CoreResult<ByteBuffer>> archive_data(const ServiceClient& client, Archive archive) {
  auto url = co_await archive_url(client, std::move(archive));
  if (!url) co_return unexpected(std::move(url).error());
  // The download uses the client's API key, like every other request here.
  co_return co_await download_bytes(client, std::move(*url), client.api_key);
}

rt::Task<CoreResult<FileDownload>> archive_to_file(const ServiceClient& client, Archive archive, std::string path) {
  auto url = co_await archive_url(client, std::move(archive));
  if (!url) co_return unexpected(std::move(url).error());
  co_return co_await download_to_file(client, std::move(*url), client.api_key, std::move(path));
}

}  // namespace kinovel::provider
