/*
 * Builds CoreError values through factories that set the kind and only the payload that kind uses,
 * and turns them into user-facing text and a retry decision. message() switches on the kind and
 * hands each payload to a helper that fills a fixed template, appending the status code or the
 * caller's text where the kind carries one. retry_eligible reads the same payload fields to decide
 * which failed attempts a request function may repeat. The detail text never enters message(), so
 * the message for a given kind and payload stays fixed.
 */
#include "util/core_error.hpp"

#include <utility>

namespace kinovel {

CoreError CoreError::calibration(CalibrationFailure f) {
  CoreError e(Kind::Calibration);
  e.calibration_ = f;
  return e;
}
CoreError CoreError::http(HttpFailureKind kind, std::uint16_t status) {
  CoreError e(Kind::Http);
  // The status is stored both in the payload and in status_, so status() reports it for HTTP
  // errors; every other kind keeps status_ at 0, which status() reports as no status, unless
  // set_status is called.
  e.http_ = {kind, status};
  e.status_ = status;
  return e;
}
CoreError CoreError::network(NetworkFailureKind kind, std::string detail) {
  CoreError e(Kind::Network);
  e.network_ = {kind, std::move(detail)};
  return e;
}
CoreError CoreError::unexpected_response() { return CoreError(Kind::UnexpectedResponse); }
CoreError CoreError::internal(std::string text) {
  CoreError e(Kind::Internal);
  e.text_ = std::move(text);
  return e;
}
CoreError CoreError::invalid_api_key() { return CoreError(Kind::InvalidApiKey); }
CoreError CoreError::invalid_input(std::string text) {
  CoreError e(Kind::InvalidInput);
  e.text_ = std::move(text);
  return e;
}
CoreError CoreError::unsupported() { return CoreError(Kind::Unsupported); }

namespace {

std::string calibration_text(CalibrationFailure f) {
  // Any value other than NotEnoughCameras reads "Calibration failed".
  return f == CalibrationFailure::NotEnoughCameras ? "Not enough cameras" : "Calibration failed";
}

std::string http_text(const HttpFailure& f) {
  // Example: Client with 404 gives "Client error (status 404)", which message() prefixes with
  // "HTTP error: ".
  const std::string status = std::to_string(f.status);
  switch (f.kind) {
    case HttpFailureKind::Client: return "Client error (status " + status + ")";
    case HttpFailureKind::Server: return "Server error (status " + status + ")";
    case HttpFailureKind::UnexpectedStatus: return "Unexpected status code: " + status;
  }
  // Reached only for a value outside the named enumerators, and then yields an empty string.
  return {};
}

std::string network_text(const NetworkFailure& f) {
  switch (f.kind) {
    case NetworkFailureKind::ConnectionLost: return "Network connection lost";
    case NetworkFailureKind::NotConnected: return "Not connected to internet";
    case NetworkFailureKind::Timeout: return "Request timeout";
    case NetworkFailureKind::CannotConnect: return "Cannot connect to host";
    case NetworkFailureKind::CannotFindHost: return "Cannot find host";
    case NetworkFailureKind::BadServerResponse: return "Bad server response";
    case NetworkFailureKind::AuthenticationRequired: return "User authentication required";
    case NetworkFailureKind::AuthenticationCancelled: return "User cancelled authentication";
    // Only this case uses the detail that the factory stored.
    case NetworkFailureKind::Other: return "Other network error: " + f.detail;
  }
  return {};
}

}  // namespace

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::Calibration: return "Calibration error: " + calibration_text(calibration_);
    case Kind::Http: return "HTTP error: " + http_text(http_);
    case Kind::Network: return "Network error: " + network_text(network_);
    case Kind::UnexpectedResponse: return "Unexpected response from server";
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::InvalidApiKey: return "Invalid API key";
    case Kind::InvalidInput: return "Invalid input: " + text_;
    case Kind::Unsupported: return "This operation is not supported";
  }
  return {};
}

bool CoreError::retry_eligible() const noexcept {
  // Among HTTP failures, only the Server kind is retried; Client and UnexpectedStatus are not.
  if (kind_ == Kind::Http) return http_.kind == HttpFailureKind::Server;
  // Calibration, input, key, internal, unsupported and unexpected-response errors are never
  // retried.
  if (kind_ != Kind::Network) return false;
  // A bad server response and both authentication cases are final. The connection, timeout and
  // host failures are retried, and so is Other, through the default branch.
  switch (network_.kind) {
    case NetworkFailureKind::BadServerResponse:
    case NetworkFailureKind::AuthenticationRequired:
    case NetworkFailureKind::AuthenticationCancelled:
      return false;
    default:
      return true;
  }
}

}  // namespace kinovel
