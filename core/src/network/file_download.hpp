#pragma once
// A download written into a file as it arrives (the export's large files):
// the retries, TLS, proxy, redirects and key rule of download_bytes, with the
// body going to disk and hashed there instead of held in memory.

#include <optional>
#include <string>

#include "network/file_sink.hpp"
#include "network/service_client.hpp"
#include "util/core_error.hpp"
#include "util/task.hpp"

namespace kinovel {

// The file received, or the errno of what failed on the local side (creating
// or writing the file); a transfer's failure is the task's CoreError. Either
// way a failure leaves no file at `path`.
struct FileDownload {
  ReceivedFile file;
  int file_errno = 0;
};

// GET of an absolute URL, any 2xx, body into `path`, which must not exist yet.
rt::Task<CoreResult<FileDownload>> download_to_file(const ServiceClient& client, std::string url,
                                                    std::optional<std::string> api_key, std::string path);

}  // namespace kinovel
