#pragma once
// Shorthands the operations share: one JSON request to the service with the
// client's key, decoded as a wire record.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/decode.hpp"
#include "network/request_functions.hpp"

namespace kinovel::provider {

template <class Wire>
rt::Task<CoreResult<Wire>> get_json(const ServiceClient& client, std::string path) {
  return json_request<Wire>(client, HttpMethod::Get, std::move(path), client.api_key, std::nullopt,
                            &models::decode<Wire>);
}

template <class Wire>
rt::Task<CoreResult<Wire>> send_json(const ServiceClient& client, HttpMethod method,
                                     std::string path, std::string body) {
  return json_request<Wire>(client, method, std::move(path), client.api_key, std::move(body),
                            &models::decode<Wire>);
}

// Converts every element, keeping the server's order.
template <class Wire, class Convert>
auto convert_all(std::vector<Wire>&& wires, Convert convert) {
  std::vector<decltype(convert(std::move(wires.front())))> out;
  out.reserve(wires.size());
  for (auto& w : wires) out.push_back(convert(std::move(w)));
  return out;
}

}  // namespace kinovel::provider
