#pragma once
// The options one transfer sets on a pooled easy handle beyond the
// client-wide settings, in one table with the value that puts each back.
// The request layer sets them through set_transfer_pointer/_long/_size, which notes what
// it set; the pool's return resets exactly what was noted, so the setting
// code and the reset can never drift apart. (The runtime clears the options
// it sets itself when a transfer leaves it.)

#include <cstdint>

#include <curl/curl.h>

namespace kinovel {

enum class TransferOption : unsigned {
  // Pointers into the finished transfer's memory.
  ErrorBuffer,
  HeaderData,
  WriteData,
  HttpHeader,
  // Sizes and routes some requests change.
  ReceiveBuffer,
  HttpVersion,
  Proxy,
  UploadBuffer,
  // A body, or a method other than GET: each of these also changes the
  // method, so their reset ends with a plain GET.
  PostFields,
  PostFieldSize,
  MimePost,
  CustomRequest,
};

// What a transfer set, one bit per TransferOption.
using TransferOptionSet = std::uint32_t;

// Set `option` on `easy` and note it in `set`. Each takes the option's own
// kind (a pointer, a long or a curl_off_t); an option of another kind is
// refused, never passed to libcurl as the wrong type.
void set_transfer_pointer(CURL* easy, TransferOptionSet& set, TransferOption option, const void* value) noexcept;
void set_transfer_long(CURL* easy, TransferOptionSet& set, TransferOption option, long value) noexcept;
void set_transfer_size(CURL* easy, TransferOptionSet& set, TransferOption option, curl_off_t value) noexcept;

// Puts back the default of every option in `set`. Callback functions stay:
// each transfer sets their data again.
void reset_transfer_options(CURL* easy, TransferOptionSet set) noexcept;

}  // namespace kinovel
