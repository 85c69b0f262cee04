#pragma once
// The one error type of the core. Every core function returns its result or
// one CoreError; the Python bridge maps it to an exception class.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/expected.hpp"

namespace kinovel {

enum class CalibrationFailure { NotEnoughCameras, CalibrationFailed };

enum class HttpFailureKind { Client, Server, UnexpectedStatus };
struct HttpFailure {
  HttpFailureKind kind;
  std::uint16_t status;
};

enum class NetworkFailureKind {
  ConnectionLost,
  NotConnected,
  Timeout,
  CannotConnect,
  CannotFindHost,
  BadServerResponse,
  AuthenticationRequired,
  AuthenticationCancelled,
  Other,  // carries `detail`
};
struct NetworkFailure {
  NetworkFailureKind kind;
  std::string detail;  // only for Other
};

class CoreError {
 public:
  enum class Kind {
    Calibration,
    Http,
    Network,
    UnexpectedResponse,
    Internal,
    InvalidApiKey,
    InvalidInput,
    Unsupported,
  };

  static CoreError calibration(CalibrationFailure f);
  static CoreError http(HttpFailureKind kind, std::uint16_t status);
  static CoreError network(NetworkFailureKind kind, std::string detail = {});
  static CoreError unexpected_response();
  static CoreError internal(std::string text);
  static CoreError invalid_api_key();
  static CoreError invalid_input(std::string text);
  static CoreError unsupported();

  Kind kind() const noexcept { return kind_; }
  // Valid only for the matching kind.
  CalibrationFailure calibration_failure() const noexcept { return calibration_; }
  const HttpFailure& http_failure() const noexcept { return http_; }
  const NetworkFailure& network_failure() const noexcept { return network_; }
  const std::string& text() const noexcept { return text_; }

  // The full message, templates included ("HTTP error: Client error (status 404)").
  std::string message() const;
  // Whether this is the HTTP client error for `status` (404: not found).
  bool is_client_status(std::uint16_t status) const noexcept {
    return kind_ == Kind::Http && http_.kind == HttpFailureKind::Client && http_.status == status;
  }
  // Whether a request function may retry the attempt that failed with this.
  bool retry_eligible() const noexcept;

  // The HTTP status of the answer this error stands for, when one arrived.
  std::optional<std::uint16_t> status() const noexcept {
    return status_ != 0 ? std::optional<std::uint16_t>(status_) : std::nullopt;
  }
  // What the server or libcurl said about the failure, beyond the message:
  // the answer's own error text or libcurl's description. Empty when nothing
  // was said. Never part of message(), which stays the same for a kind.
  const std::string& detail() const noexcept { return detail_; }
  void set_status(std::uint16_t status) noexcept { status_ = status; }
  void set_detail(std::string detail) noexcept { detail_ = std::move(detail); }

 private:
  explicit CoreError(Kind k) : kind_(k) {}
  Kind kind_;
  CalibrationFailure calibration_{};
  HttpFailure http_{};
  NetworkFailure network_{};
  std::string text_;  // Internal, InvalidInput
  std::uint16_t status_ = 0;
  std::string detail_;
};

template <class T>
using CoreResult = Expected<T, CoreError>;

}  // namespace kinovel
