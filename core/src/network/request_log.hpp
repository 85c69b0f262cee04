#pragma once
// What the core reports about its traffic: one line per HTTP attempt (debug),
// each retry with its wait (info), and every download an operation leaves out
// of its result (warning), so that such a loss is never silent. The embedding
// layer installs a writer and says which levels are on; a line for a level
// that is off is never formatted. Neither the API key nor a request body is
// ever part of a line, and URLs are written without credentials.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/core_error.hpp"
#include "network/http_exchange.hpp"

namespace kinovel {

enum class LogLevel : unsigned { Debug = 1u << 0, Info = 1u << 1, Warning = 1u << 2 };

// Receives each formatted line, on the thread running the operation.
using LogWriter = void (*)(LogLevel level, std::string_view message);

// Process-wide. The writer is set once; the levels (a mask of LogLevel bits)
// may change at any time, from any thread.
void set_log_writer(LogWriter writer) noexcept;
void set_log_levels(unsigned mask) noexcept;
bool log_enabled(LogLevel level) noexcept;

// The URL as it may be logged: user name and password removed; the query and
// fragment replaced by "?..." unless the URL is on `key_origin` (another
// host's query may hold a signature that works as a credential).
std::string loggable_url(const std::string& url, std::string_view key_origin);

// "GET <url> -> 200 (attempt 1, 12 ms)" for an answer, "... -> <error
// message> (...)" for a transfer that got none; "; detail: <detail>" follows
// when the attempt's failure has one.
void log_attempt(const HttpRequest& request, std::optional<std::uint16_t> status,
                 const std::optional<CoreError>& failure, std::uint32_t attempt,
                 std::chrono::steady_clock::duration elapsed);

// "Retrying GET <url> in 500 ms (retry 1 of 3) after: <error message>", with
// "; detail: <detail>" when the failure has one.
void log_retry(const HttpRequest& request, const CoreError& failure, std::uint32_t retry,
               std::uint32_t max_retries, std::uint64_t delay_ms);

// Told of every download an operation leaves out, on the thread running the
// operation and whatever the log levels: what it was ("Video", "Motion
// data"), its name (may be empty) and why. True when it took the news, which
// is then not logged.
using LeftOutSink = bool (*)(std::string_view what, std::string_view name, std::string_view reason);

// Process-wide, set once by the embedding layer.
void set_left_out_sink(LeftOutSink sink) noexcept;

// Whether a left-out download is worth wording: warnings are logged, or a sink is set.
bool left_out_wanted() noexcept;

// The sink's, or else the log's:
// "<what> <name> from <url> left out of the result: <reason>".
void log_left_out(std::string_view what, std::string_view name, const std::string& url,
                  std::string_view key_origin, std::string_view reason);
void log_left_out(std::string_view what, std::string_view name, const std::string& url,
                  std::string_view key_origin, const CoreError& reason);

}  // namespace kinovel
