#pragma once
// Session archives: start packing, ask whether it is ready, download it.

#include <string>

#include "models/records.hpp"
#include "util/core_error.hpp"
#include "network/file_download.hpp"
#include "network/service_client.hpp"
#include "util/byte_buffer.hpp"
#include "util/task.hpp"

namespace kinovel::provider {

rt::Task<CoreResult<Archive>> prepare_archive(const ServiceClient& client, std::string session_id,
                                              bool with_videos);
rt::Task<CoreResult<ArchiveStatus>> archive_status(const ServiceClient& client, Archive archive);
rt::Task<CoreResult<ByteBuffer>> archive_data(const ServiceClient& client, Archive archive);
// The address of a ready archive: the one its status gave, or asked again.
rt::Task<CoreResult<std::string>> archive_url(const ServiceClient& client, Archive archive);
// The same download written into `path` as it arrives.
rt::Task<CoreResult<FileDownload>> archive_to_file(const ServiceClient& client, Archive archive, std::string path);

}  // namespace kinovel::provider
