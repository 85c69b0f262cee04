#include "network/http_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "network/body_sink.hpp"
#include "network/easy_handle_pool.hpp"
#include "network/failure_detail.hpp"
#include "network/file_sink.hpp"
#include "network/http_client.hpp"
#include "network/proxy_name.hpp"
#include "network/url.hpp"
#include "util/runtime.hpp"

namespace kinovel {

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

namespace {

CoreError transport_failure_kind(int curl_code, std::string_view detail) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return CoreError::network(NetworkFailureKind::Timeout);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return CoreError::network(NetworkFailureKind::CannotConnect);
    default:
      return CoreError::network(NetworkFailureKind::Other, std::string(detail));
  }
}

}  // namespace

CoreError classify_transport_failure(int curl_code, std::string_view detail) {
  CoreError failure = transport_failure_kind(curl_code, detail);
  failure.set_detail(std::string(detail));
  return failure;
}

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header list whose failed append (out of memory) is reported, not a
// silently dropped header and a lost list.
class HeaderList {
 public:
  bool add(const char* line) noexcept {
    curl_slist* head = curl_slist_append(list_.get(), line);
    if (!head) return false;
    if (!list_) list_.reset(head);
    return true;
  }
  curl_slist* get() const noexcept { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// The header lists requests send, built once per thread and API key instead
// of for every request (libcurl only reads them). A transfer holds its lists
// by a shared reference, so one made for another key on the same thread (a
// status callback calling another service object) cannot free them under it.
// "Expect:" keeps libcurl from waiting for "100 Continue" before a body; the
// Accept header is libcurl's own "*/*".
struct HeaderLists {
  std::optional<std::string> api_key;  // carried by the lists below, if any
  HeaderList bodiless;                 // x-api-key (none without a key)
  HeaderList json;                     // Expect:, x-api-key, content-type
  HeaderList form;                     // Expect:, x-api-key
};

enum class BodyKind { None, Json, Form };

// Null when the lists cannot be built (out of memory).
std::shared_ptr<const HeaderLists> build_header_lists(const std::optional<std::string>& api_key) noexcept {
  try {
    auto lists = std::make_shared<HeaderLists>();
    lists->api_key = api_key;
    const std::string key_line = api_key ? "x-api-key: " + *api_key : std::string();
    bool built = lists->json.add("Expect:") && lists->form.add("Expect:");
    if (api_key) {
      built = built && lists->bodiless.add(key_line.c_str()) && lists->json.add(key_line.c_str()) &&
              lists->form.add(key_line.c_str());
    }
    built = built && lists->json.add("content-type: application/json");
    if (!built) return nullptr;
    return lists;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<const HeaderLists> header_lists(const std::optional<std::string>& api_key) noexcept {
  thread_local std::shared_ptr<const HeaderLists> with_key;
  thread_local std::shared_ptr<const HeaderLists> without_key;
  auto& cached = api_key ? with_key : without_key;
  if (!cached || cached->api_key != api_key) cached = build_header_lists(api_key);
  return cached;
}

curl_slist* header_list_for(const HeaderLists& lists, BodyKind body) noexcept {
  switch (body) {
    case BodyKind::Json: return lists.json.get();
    case BodyKind::Form: return lists.form.get();
    case BodyKind::None: break;
  }
  return lists.bodiless.get();
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// libcurl's callbacks around the body sink; neither lets an exception through.
// A success's body goes into the request's file when it has one; every
// other (an error's text, a redirect's) stays in memory.
struct BodyReceiver {
  CURL* easy;
  BodySink sink;
  FileSink* file = nullptr;
  bool to_file = false;

  static size_t on_header(char* line, size_t size, size_t count, void* user) noexcept {
    const size_t n = size * count;
    // The blank line closes a head: its Content-Length is known by then.
    if ((n == 1 || n == 2) && (line[0] == '\r' || line[0] == '\n')) {
      auto* receiver = static_cast<BodyReceiver*>(user);
      curl_off_t length = -1;
      if (curl_easy_getinfo(receiver->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
      long status = 0;
      curl_easy_getinfo(receiver->easy, CURLINFO_RESPONSE_CODE, &status);
      receiver->to_file = receiver->file != nullptr && status >= 200 && status <= 299;
      // A retried download starts its file again; failing to empty it fails the transfer.
      if (receiver->to_file) return receiver->file->restart() ? n : 0;
      receiver->sink.head_complete(length);
    }
    return n;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    const size_t n = size * count;
    // A short count fails the transfer with CURLE_WRITE_ERROR.
    auto* receiver = static_cast<BodyReceiver*>(user);
    const bool kept = receiver->to_file ? receiver->file->append(data, n) : receiver->sink.append(data, n);
    return kept ? n : 0;
  }
};

// Streams a form part from the caller's buffer instead of copying it.
struct PartReader {
  std::string_view data;
  size_t offset = 0;

  static size_t read(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto* r = static_cast<PartReader*>(user);
    const size_t n = std::min(size * count, r->data.size() - r->offset);
    std::memcpy(buffer, r->data.data() + r->offset, n);
    r->offset += n;
    return n;
  }
  static int seek(void* user, curl_off_t offset, int origin) noexcept {
    auto* r = static_cast<PartReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    r->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header values must not carry CR, LF, NUL or other controls (tab is fine):
// libcurl would put them on the wire as they are.
bool is_safe_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A failed transfer, its detail naming the proxy it went through. The
// message of an "other" failure carries libcurl's text as well: both are
// made from it with the credentials taken out.
CoreError transport_failure(CURLcode code, std::string_view detail, const HttpRequest& request,
                            const std::string& url) {
  std::string described = without_credentials(std::string(detail), request, url);
  CoreError failure = transport_failure_kind(code, described);
  if (const std::string proxy = proxy_name_for(url); !proxy.empty()) described += " (proxy " + proxy + ")";
  failure.set_detail(std::move(described));
  return failure;
}

// One hop of a request: the first goes to the request's own URL (not
// copied), later ones to where a redirect pointed.
struct Attempt {
  HttpMethod method;
  const std::string* url;
  bool send_key;
  bool send_body;
  std::string redirected_url = {};
};

CoreError out_of_memory_while_building() {
  return classify_transport_failure(CURLE_OUT_OF_MEMORY, "builder error: out of memory while building the request");
}

// What a hop sends beside its URL.
struct HopPlan {
  BodyKind body = BodyKind::None;
  std::shared_ptr<const HeaderLists> headers;
};

// Decides whether the hop carries the key and a body. A URL that is not
// http(s) fails here, before a handle is taken.
CoreResult<HopPlan> plan_hop(const HttpRequest& request, Attempt& hop, bool first) {
  const std::string& url = *hop.url;
  const bool on_key_origin = first && request.url_on_key_origin;
  const std::string origin = on_key_origin ? std::string() : url_origin(url);
  if (!on_key_origin && origin.empty()) {
    // The URL stays out of the message and the detail: it may be a signed one.
    return unexpected(classify_transport_failure(CURLE_UNSUPPORTED_PROTOCOL, "builder error: unsupported or invalid URL"));
  }
  // The first URL decides: once a chain has been off the key's origin it
  // never carries the key again, for whoever answered there chose where it
  // leads (a media host must not steer an authenticated request).
  hop.send_key = hop.send_key && (on_key_origin || origin == request.key_origin);
  HopPlan plan;
  plan.body = !hop.send_body          ? BodyKind::None
              : request.json_body     ? BodyKind::Json
              : !request.form.empty() ? BodyKind::Form
                                      : BodyKind::None;
  plan.headers = header_lists(hop.send_key ? request.api_key : std::nullopt);
  if (!plan.headers) return unexpected(out_of_memory_while_building());
  return plan;
}

// A form streamed from the caller's buffers; alive until the transfer ends.
struct FormBody {
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<PartReader> readers;
};

// Builds the form's parts; false when libcurl runs out of memory.
bool build_form(CURL* e, const std::vector<FormPart>& parts, FormBody& form) {
  form.mime.reset(curl_mime_init(e));
  if (!form.mime) return false;
  form.readers.reserve(parts.size());
  for (const FormPart& part : parts) {
    curl_mimepart* p = curl_mime_addpart(form.mime.get());
    if (!p) return false;
    form.readers.push_back(PartReader{part.data, 0});
    const bool built = curl_mime_name(p, part.name.c_str()) == CURLE_OK &&
                       curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &PartReader::read,
                                         &PartReader::seek, nullptr, &form.readers.back()) == CURLE_OK &&
                       (!part.filename || curl_mime_filename(p, part.filename->c_str()) == CURLE_OK) &&
                       (!part.content_type || curl_mime_type(p, part.content_type->c_str()) == CURLE_OK);
    if (!built) return false;
  }
  return true;
}

// Sets the body, its headers and the method; false when out of memory.
bool set_body_and_method(PooledEasyHandle& easy, const HttpRequest& request, HttpMethod method,
                         BodyKind body, const HeaderLists& headers, FormBody& form) {
  switch (body) {
    case BodyKind::Json:
      set_size(easy, TransferOption::PostFieldSize, static_cast<curl_off_t>(request.json_body->size()));
      set_pointer(easy, TransferOption::PostFields, request.json_body->data());
      break;
    case BodyKind::Form: {
      const bool built = build_form(easy.get(), request.form, form);
      set_pointer(easy, TransferOption::MimePost, form.mime.get());
      // Large files move faster through libcurl's largest send buffer.
      set_long(easy, TransferOption::UploadBuffer, 2L * 1024 * 1024);
      if (!built) return false;
      break;
    }
    case BodyKind::None:
      break;
  }
  if (curl_slist* list = header_list_for(headers, body))
    set_pointer(easy, TransferOption::HttpHeader, list);
  switch (method) {
    case HttpMethod::Get:  // a handle from the pool is set for GET
      break;
    case HttpMethod::Post:
      if (body == BodyKind::None) {
        set_size(easy, TransferOption::PostFieldSize, 0);
        set_pointer(easy, TransferOption::PostFields, "");
      }
      break;
    default:
      set_pointer(easy, TransferOption::CustomRequest, method_name(method));
      break;
  }
  return true;
}

// Everything one hop's transfer points into, kept until the handle returns
// to the pool: `easy`, declared last, is handed back (its pointers reset)
// before the other members are destroyed.
struct HopTransfer {
  std::shared_ptr<const HeaderLists> headers;
  char error_text[CURL_ERROR_SIZE] = {0};
  BodyReceiver receiver;
  FormBody form;
  PooledEasyHandle easy;

  HopTransfer(std::shared_ptr<const HeaderLists> lists, PooledEasyHandle handle, bool body_as_bytes)
      : headers(std::move(lists)), receiver{handle.get(), BodySink(body_as_bytes)}, easy(std::move(handle)) {}

  // Where the answer goes: the error text, the head and the body.
  void set_receiver(bool large_body) {
    set_pointer(easy, TransferOption::ErrorBuffer, error_text);
    // Large bodies move faster through libcurl's largest receive buffer, and
    // each over a connection of its own (kDownloadHttpVersion).
    if (large_body) {
      set_long(easy, TransferOption::ReceiveBuffer, static_cast<long>(CURL_MAX_READ_SIZE));
      set_long(easy, TransferOption::HttpVersion, kDownloadHttpVersion);
    }
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &BodyReceiver::on_header);
    set_pointer(easy, TransferOption::HeaderData, &receiver);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &BodyReceiver::on_body);
    set_pointer(easy, TransferOption::WriteData, &receiver);
  }
};

// Whether the answer is a redirect this layer follows; if so `hop` now
// points where it leads. 301/302/303 turn a POST into a GET without body;
// 307/308 keep both. Too many redirects fail.
CoreResult<bool> follow_redirect(CURL* e, long status, long redirects, Attempt& hop) {
  if (!is_followed_redirect(status)) return false;
  char* location = nullptr;
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
  if (!location) return false;
  if (redirects >= kMaxRedirects) {
    return unexpected(classify_transport_failure(CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed"));
  }
  hop.redirected_url = location;
  hop.url = &hop.redirected_url;
  if ((status == 303 && hop.method != HttpMethod::Get) ||
      ((status == 301 || status == 302) && hop.method == HttpMethod::Post)) {
    hop.method = HttpMethod::Get;
    hop.send_body = false;
  }
  return true;
}

HttpResponse assemble_response(long status, CURLcode code, std::string_view detail, BodyReceiver& receiver,
                               const HttpRequest& request, const std::string& url) {
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(status > 65535 ? 65535 : status);
  if (code != CURLE_OK) response.body_failure = transport_failure(code, detail, request, url);
  response.body = receiver.sink.take_text();
  response.bytes = receiver.sink.take_bytes();
  if (status >= 300) {
    const std::string_view body = request.body_as_bytes ? response.bytes.view() : std::string_view(response.body);
    response.error_detail = without_credentials(answer_detail(body), request, url);
  }
  return response;
}

}  // namespace

rt::Task<CoreResult<HttpResponse>> send_http(const HttpRequest& request) {
  if (auto ready = ensure_http_client(); !ready) co_return unexpected(std::move(ready).error());

  if (request.api_key && !is_safe_header_value(*request.api_key)) {
    co_return unexpected(classify_transport_failure(
        CURLE_BAD_FUNCTION_ARGUMENT,
        "builder error: invalid header value for x-api-key (control character)"));
  }

  Attempt hop{request.method, &request.url, request.api_key.has_value(), true};
  for (long redirects = 0;; ++redirects) {
    const std::string& url = *hop.url;
    CoreResult<HopPlan> plan = plan_hop(request, hop, redirects == 0);
    if (!plan) co_return unexpected(std::move(plan).error());

    PooledEasyHandle handle = acquire_easy_handle();
    if (!handle) co_return unexpected(classify_transport_failure(CURLE_OUT_OF_MEMORY, "out of memory"));
    HopTransfer transfer(std::move(plan->headers), std::move(handle), request.body_as_bytes);
    PooledEasyHandle& easy = transfer.easy;
    apply_url(easy.get(), easy.get_deleter().url, url);
    if (const char* proxy = proxy_to_set(url)) set_pointer(easy, TransferOption::Proxy, proxy);
    transfer.receiver.file = request.body_file;
    transfer.set_receiver(request.body_as_bytes || request.body_file != nullptr);
    if (!set_body_and_method(easy, request, hop.method, plan->body, *transfer.headers, transfer.form))
      co_return unexpected(out_of_memory_while_building());

    const CURLcode code = co_await rt::Runtime::current().transfer(easy.get());

    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    const std::string_view detail = transfer.error_text[0] ? transfer.error_text : curl_easy_strerror(code);
    if (status == 0) co_return unexpected(transport_failure(code, detail, request, url));

    if (code == CURLE_OK) {
      CoreResult<bool> redirected = follow_redirect(easy.get(), status, redirects, hop);
      if (!redirected) co_return unexpected(std::move(redirected).error());
      if (*redirected) continue;
    }
    co_return assemble_response(status, code, detail, transfer.receiver, request, url);
  }
}

}  // namespace kinovel
