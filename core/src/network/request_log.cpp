/*
 * Formats the core's traffic log lines and routes them through process-wide function pointers. The
 * setters store the writer, the level mask and the left-out sink in atomics. perform_request
 * checks log_enabled before calling log_attempt or log_retry, which format their lines without
 * checking. Every URL passes through loggable_url, and server detail is flattened onto the same
 * line.
 */
#include "network/request_log.hpp"

#include <atomic>
#include <memory>

#include <curl/curl.h>

#include "network/failure_detail.hpp"
#include "network/curl_url_parts.hpp"
#include "network/url.hpp"
#include "util/curl_global.hpp"

namespace kinovel {
namespace {

// Release stores in the setters pair with acquire loads before each call, so a writer or sink is
// seen fully set up when it is called.
std::atomic<LogWriter> g_writer{nullptr};
std::atomic<unsigned> g_levels{0};
std::atomic<LeftOutSink> g_left_out_sink{nullptr};

bool taken_by_sink(std::string_view what, std::string_view name, std::string_view reason) {
  const LeftOutSink sink = g_left_out_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink(what, name, reason);
}

void write_line(LogLevel level, const std::string& line) {
  if (LogWriter writer = g_writer.load(std::memory_order_acquire)) writer(level, line);
}

// The detail goes on the same line: a server's text cannot start a log
// record of its own.
void append_detail(std::string& line, const CoreError& failure) {
  if (!failure.detail().empty()) line += "; detail: " + single_line(failure.detail());
}

}  // namespace

void set_log_writer(LogWriter writer) noexcept { g_writer.store(writer, std::memory_order_release); }

void set_left_out_sink(LeftOutSink sink) noexcept {
  g_left_out_sink.store(sink, std::memory_order_release);
}

bool left_out_wanted() noexcept {
  return g_left_out_sink.load(std::memory_order_relaxed) != nullptr || log_enabled(LogLevel::Warning);
}

void set_log_levels(unsigned mask) noexcept { g_levels.store(mask, std::memory_order_relaxed); }

bool log_enabled(LogLevel level) noexcept {
  // Both a level bit and a writer are needed: with mask 0b011, Debug and Info are on and Warning
  // is off.
  return (g_levels.load(std::memory_order_relaxed) & static_cast<unsigned>(level)) != 0 &&
         g_writer.load(std::memory_order_relaxed) != nullptr;
}

std::string loggable_url(const std::string& url, std::string_view key_origin) {
  ensure_curl_global();
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "<unparsable URL>";  // its text could hold anything
  // User, password, login options and fragment are removed whatever the origin.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const bool has_query = url_part(u.get(), CURLUPART_QUERY) != nullptr;
  const bool foreign = url_origin(url) != key_origin;
  if (has_query && foreign) curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  const CurlString text = url_part(u.get(), CURLUPART_URL);
  if (!text) return "<unparsable URL>";
  std::string result(text.get());
  if (has_query && foreign) result += "?...";
  return result;
}

void log_attempt(const HttpRequest& request, std::optional<std::uint16_t> status,
                 const std::optional<CoreError>& failure, std::uint32_t attempt,
                 std::chrono::steady_clock::duration elapsed) {
  std::string line = std::string(method_name(request.method)) + " " +
                     loggable_url(request.url, request.key_origin) + " -> ";
  // An answer's status takes precedence; the error message is shown only when no status came back.
  if (status) line += std::to_string(*status);
  else if (failure) line += failure->message();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  line += " (attempt " + std::to_string(attempt) + ", " + std::to_string(ms) + " ms)";
  if (failure) append_detail(line, *failure);
  write_line(LogLevel::Debug, line);
}

void log_retry(const HttpRequest& request, const CoreError& failure, std::uint32_t retry,
               std::uint32_t max_retries, std::uint64_t delay_ms) {
  std::string line = "Retrying " + std::string(method_name(request.method)) + " " +
                     loggable_url(request.url, request.key_origin) + " in " + std::to_string(delay_ms) +
                     " ms (retry " + std::to_string(retry) + " of " + std::to_string(max_retries) +
                     ") after: " + failure.message();
  append_detail(line, failure);
  write_line(LogLevel::Info, line);
}

void log_left_out(std::string_view what, std::string_view name, const std::string& url,
                  std::string_view key_origin, std::string_view reason) {
  // The sink is asked first; the warning is written only if the sink declines and warnings are on.
  if (taken_by_sink(what, name, reason) || !log_enabled(LogLevel::Warning)) return;
  std::string line(what);
  if (!name.empty()) line.append(" ").append(name);
  line += " from " + loggable_url(url, key_origin) + " left out of the result: ";
  line += reason;
  write_line(LogLevel::Warning, line);
}

void log_left_out(std::string_view what, std::string_view name, const std::string& url,
                  std::string_view key_origin, const CoreError& reason) {
  // Rare enough to be worded for a sink that may not want it.
  if (!left_out_wanted()) return;
  // Message and detail are joined before handing over, so the sink gets the same reason text the
  // log line would show.
  std::string text = reason.message();
  append_detail(text, reason);
  log_left_out(what, name, url, key_origin, text);
}

}  // namespace kinovel
