/*
 * Creates the target file exclusively, then hashes and writes each appended chunk; restart()
 * empties both for a new answer's body, and finish() closes the file and produces the hex digest.
 * The first failure's errno sticks, so every later call returns false, and the destructor unlinks
 * a created file that finish() did not keep.
 */
#include "network/file_sink.hpp"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace kinovel {

struct FileSink::Digest {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(context); }
  bool start() noexcept { return context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1; }
};

FileSink::FileSink(std::string path) noexcept : path_(std::move(path)) {
  digest_.reset(new (std::nothrow) Digest);
  // A digest that cannot be allocated or started is reported as ENOMEM before any file is created,
  // so nothing needs removing.
  if (!digest_ || !digest_->start()) {
    errno_ = ENOMEM;
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) errno_ = errno;
  created_ = fd_ >= 0;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  // Created by this sink and not kept: a partial file must not stay.
  if (created_ && !kept_) ::unlink(path_.c_str());
}

bool FileSink::fail(int code) noexcept {
  if (errno_ == 0) errno_ = code;
  return false;
}

bool FileSink::restart() noexcept {
  if (fd_ < 0 || errno_ != 0) return false;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return fail(errno);
  size_ = 0;
  if (!digest_->start()) return fail(ENOMEM);
  return true;
}

bool FileSink::append(const char* data, std::size_t size) noexcept {
  if (fd_ < 0 || errno_ != 0) return false;
  if (EVP_DigestUpdate(digest_->context, data, size) != 1) return fail(ENOMEM);
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      // A write interrupted by a signal retries the same bytes, and short writes loop until every
      // byte is out.
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool FileSink::finish(ReceivedFile& out) noexcept {
  if (fd_ < 0 || errno_ != 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest_->context, digest, &length) != 1) return fail(ENOMEM);
  const int closed = ::close(fd_);
  fd_ = -1;
  // A close can be the first to report a full disk (on NFS, say).
  if (closed != 0) return fail(errno);
  static constexpr char kHex[] = "0123456789abcdef";
  try {
    // Each digest byte becomes two hex characters, so SHA-256's 32 bytes give a 64-character
    // string.
    out.sha256.resize(std::size_t{length} * 2);
  } catch (...) {
    return fail(ENOMEM);
  }
  for (unsigned int i = 0; i < length; ++i) {
    out.sha256[2 * i] = kHex[digest[i] >> 4];
    out.sha256[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  out.size = size_;
  // Only from here on does the destructor leave the file in place.
  kept_ = true;
  return true;
}

}  // namespace kinovel
