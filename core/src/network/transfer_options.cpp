/*
 * Sets per-transfer libcurl options through one table indexed by TransferOption, records each
 * option it sets as a bit in the caller's set, and later restores defaults for exactly the
 * recorded bits. The setters look up the entry at the enum's index and refuse an index past the
 * settable range or a kind that does not match, so the table's order must follow the enum. The
 * reset walks every entry in table order, including the trailing GET entry that no setter can
 * reach, and applies an entry when any of its reset_when bits was recorded.
 */
#include "network/transfer_options.hpp"

#include <cstddef>
#include <iterator>

#include "network/http_client.hpp"

namespace kinovel {
namespace {

// Picks the C type handed through curl_easy_setopt's variadic argument, which must match what
// libcurl reads for that option.
enum class Kind { Pointer, Long, OffT };

struct OptionEntry {
  CURLoption option;
  Kind kind;
  // For Long and OffT entries this is the restored value, e.g. CURL_MAX_WRITE_SIZE for the receive
  // buffer and -1 for the large post field size.
  long long reset_to;  // 0 for a pointer: null
  // The options whose setting calls for this reset: the entry's own, or
  // several.
  TransferOptionSet reset_when;
};

// One bit per enum value, e.g. PostFields at index 8 gives 1u << 8 = 256; the twelve values fit
// well inside 32 bits.
constexpr TransferOptionSet bit(TransferOption option) { return 1u << static_cast<unsigned>(option); }
// Recording any one of these four bits makes the reset also send CURLOPT_HTTPGET 1.
constexpr TransferOptionSet kBodyOrMethod = bit(TransferOption::PostFields) | bit(TransferOption::PostFieldSize) |
                                            bit(TransferOption::MimePost) | bit(TransferOption::CustomRequest);

// Indexed by TransferOption for the first entries; the closing GET follows.
// The options the runtime sets on every transfer are its own to clear.
constexpr OptionEntry kOptions[] = {
    {CURLOPT_ERRORBUFFER, Kind::Pointer, 0, bit(TransferOption::ErrorBuffer)},
    {CURLOPT_HEADERDATA, Kind::Pointer, 0, bit(TransferOption::HeaderData)},
    {CURLOPT_WRITEDATA, Kind::Pointer, 0, bit(TransferOption::WriteData)},
    {CURLOPT_HTTPHEADER, Kind::Pointer, 0, bit(TransferOption::HttpHeader)},
    {CURLOPT_BUFFERSIZE, Kind::Long, CURL_MAX_WRITE_SIZE, bit(TransferOption::ReceiveBuffer)},
    {CURLOPT_HTTP_VERSION, Kind::Long, kCallHttpVersion, bit(TransferOption::HttpVersion)},
    {CURLOPT_PROXY, Kind::Pointer, 0, bit(TransferOption::Proxy)},
    {CURLOPT_UPLOAD_BUFFERSIZE, Kind::Long, 64 * 1024, bit(TransferOption::UploadBuffer)},
    {CURLOPT_POSTFIELDS, Kind::Pointer, 0, bit(TransferOption::PostFields)},
    {CURLOPT_POSTFIELDSIZE_LARGE, Kind::OffT, -1, bit(TransferOption::PostFieldSize)},
    {CURLOPT_MIMEPOST, Kind::Pointer, 0, bit(TransferOption::MimePost)},
    {CURLOPT_CUSTOMREQUEST, Kind::Pointer, 0, bit(TransferOption::CustomRequest)},
    // Last: resetting any body option above switches the method to POST.
    {CURLOPT_HTTPGET, Kind::Long, 1, kBodyOrMethod},
};
// CustomRequest is index 11, so 12 entries are settable and the HTTPGET entry at index 12 is
// reset-only.
constexpr std::size_t kSettable = static_cast<std::size_t>(TransferOption::CustomRequest) + 1;
static_assert(std::size(kOptions) > kSettable);
// The asserts check only the extra entry and the last settable one; an order slip earlier in the
// table still compiles.
static_assert(kOptions[kSettable - 1].option == CURLOPT_CUSTOMREQUEST, "the table follows TransferOption");

// Returns null without recording the bit when the kinds differ, e.g. set_transfer_long with Proxy
// finds a Pointer entry, so nothing is set and nothing is reset later.
const OptionEntry* settable(TransferOption option, Kind kind, TransferOptionSet& set) noexcept {
  const auto index = static_cast<std::size_t>(option);
  if (index >= kSettable || kOptions[index].kind != kind) return nullptr;
  set |= bit(option);
  return &kOptions[index];
}

}  // namespace

void set_transfer_pointer(CURL* easy, TransferOptionSet& set, TransferOption option, const void* value) noexcept {
  if (const OptionEntry* entry = settable(option, Kind::Pointer, set))
    curl_easy_setopt(easy, entry->option, value);
}

void set_transfer_long(CURL* easy, TransferOptionSet& set, TransferOption option, long value) noexcept {
  if (const OptionEntry* entry = settable(option, Kind::Long, set)) curl_easy_setopt(easy, entry->option, value);
}

void set_transfer_size(CURL* easy, TransferOptionSet& set, TransferOption option, curl_off_t value) noexcept {
  if (const OptionEntry* entry = settable(option, Kind::OffT, set)) curl_easy_setopt(easy, entry->option, value);
}

// Example: a set holding only PostFields clears CURLOPT_POSTFIELDS to null and then, because the
// GET entry lists that bit too, sends CURLOPT_HTTPGET 1.
void reset_transfer_options(CURL* easy, TransferOptionSet set) noexcept {
  for (const OptionEntry& entry : kOptions) {
    if ((entry.reset_when & set) == 0) continue;
    switch (entry.kind) {
      // The explicit void* cast gives the variadic call a pointer-typed null.
      case Kind::Pointer: curl_easy_setopt(easy, entry.option, static_cast<void*>(nullptr)); break;
      case Kind::Long: curl_easy_setopt(easy, entry.option, static_cast<long>(entry.reset_to)); break;
      case Kind::OffT: curl_easy_setopt(easy, entry.option, static_cast<curl_off_t>(entry.reset_to)); break;
    }
  }
}

}  // namespace kinovel
