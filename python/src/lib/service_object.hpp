#pragma once
// KinovelService: what each object owns (its runtime, its service client, the
// gate that lets one thread at a time run calls, and its borrow counter) and
// its class.

#include "borrow.hpp"
#include "call_gate.hpp"
#include "classes.hpp"

#include <memory>

#include "network/service_client.hpp"
#include "util/runtime.hpp"

namespace kinovel::py {

struct ServiceState {
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<ServiceClient> client;
  CallGate gate{};
  BorrowFlag borrow{};
};

PythonClass& service_class();

// What a service object is made of, read from the constructor's `api_key`
// and the environment (KINOVEL_BASE_URL, KINOVEL_TIMEOUT, the pause
// overrides). False with the error raised.
struct ServiceParts {
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<ServiceClient> client;
};
struct Signature;
bool make_service_parts(const Signature& signature, PyObject* args, PyObject* kwargs, ServiceParts& parts);

}  // namespace kinovel::py
