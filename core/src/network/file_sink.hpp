#pragma once
// Where a download's body goes when it is written into a file as it arrives:
// the bytes are appended to the file and hashed (SHA-256) on the way, so a
// transfer holds no more than libcurl's receive buffer, whatever the file's size.
//
// The file is created by the sink (never an existing one, never through a
// link) and removed again unless the download is kept: a failed, retried away
// or abandoned transfer leaves nothing behind.
//
// Nothing here throws: append() runs inside libcurl's write callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kinovel {

// A file received whole: its size and SHA-256 in lower-case hexadecimal.
struct ReceivedFile {
  std::uint64_t size = 0;
  std::string sha256;
};

class FileSink {
 public:
  // Creates `path` (which must not exist). errno_value() tells why when
  // is_open() is false.
  explicit FileSink(std::string path) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  bool is_open() const noexcept { return fd_ >= 0; }
  // The errno of the first failure to create, write or close the file; 0 while none.
  int errno_value() const noexcept { return errno_; }
  const std::string& path() const noexcept { return path_; }

  // Empties the file and the hash: a new answer's body starts (a retry).
  bool restart() noexcept;
  // Writes and hashes the bytes; false when the file or the digest failed.
  bool append(const char* data, std::size_t size) noexcept;
  std::uint64_t size() const noexcept { return size_; }

  // Closes the file and leaves it in place; its size and digest, or nothing
  // (errno_value() set, the file removed) when the close or digest failed.
  bool finish(ReceivedFile& out) noexcept;

 private:
  bool fail(int code) noexcept;

  std::string path_;
  int fd_ = -1;
  int errno_ = 0;
  std::uint64_t size_ = 0;
  struct Digest;
  std::unique_ptr<Digest> digest_;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace kinovel
