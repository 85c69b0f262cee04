/*
 * Builds KinovelService objects: the constructor matches one `api_key` argument, validates it,
 * reads the base URL, timeout and pause overrides from the environment, builds a service client
 * and a runtime, and moves both into a new ServiceState instance. The repr reads only the client's
 * base URL. The class itself is built once, on the first call to service_class, from the method
 * table and the functions here.
 */
#include "service_object.hpp"

#include <cstdlib>
#include <string>

#include "arguments.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "network/pause_overrides.hpp"
#include "util/core_error.hpp"
#include "service_methods.hpp"

namespace kinovel::py {
namespace {

constexpr Param kParams[] = {{"api_key"}};
constexpr Signature kSignature{"KinovelService", kParams};

PyObject* construct_service(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ServiceParts parts;
  // On failure no instance is made, and parts is filled only after every check has passed.
  if (!make_service_parts(kSignature, args, kwargs, parts)) return nullptr;
  return make_instance<ServiceState>(type, std::move(parts.runtime), std::move(parts.client));
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return construct_service(type, args, kwargs); });
}

// Where the requests go; the API key is never shown.
PyObject* service_repr(PyObject* self) {
  // Converting the URL first lets %R quote it the way Python does; a failed conversion returns
  // null with its error.
  Ref url = Ref::steal(text_to_python(payload<ServiceState>(self).client->base_url));
  if (!url) return nullptr;
  return PyUnicode_FromFormat("%s(base_url=%R)", type_short_name(Py_TYPE(self)), url.get());
}

}  // namespace

bool make_service_parts(const Signature& signature, PyObject* args, PyObject* kwargs, ServiceParts& parts) {
  PyObject* values[1];
  if (!match_arguments(signature, args, kwargs, values)) return false;
  std::string api_key;
  if (!argument("api_key", values[0], api_key)) return false;

  // An empty key raises the authentication error, which is separate from the invalid-key error
  // that a wrong prefix gets.
  if (api_key.empty()) {
    PyObject* error = authentication_error();
    if (error) raise_message(error, "API key cannot be empty");
    return false;
  }
  // The size test rejects keys shorter than the prefix before the prefix is compared.
  if (api_key.size() < kApiKeyPrefix.size() ||
      std::string_view(api_key).substr(0, kApiKeyPrefix.size()) != kApiKeyPrefix) {
    raise_core_error(CoreError::invalid_api_key());
    return false;
  }

  auto base_url = resolve_base_url(std::getenv(kBaseUrlVariable));
  if (!base_url) return raise_message(kinovel_error(), base_url.error()) != nullptr;
  auto timeout = resolve_timeout(std::getenv(kTimeoutVariable));
  if (!timeout) return raise_message(kinovel_error(), timeout.error()) != nullptr;
  auto client = std::make_unique<ServiceClient>(std::move(*base_url), std::move(api_key));
  client->idle_timeout = *timeout;
  auto pauses = apply_pause_overrides(*client, std::getenv(kRetryDelayVariable),
                                      std::getenv(kPollIntervalVariable));
  if (!pauses) return raise_message(kinovel_error(), pauses.error()) != nullptr;

  // The runtime is created last, from the resolved idle timeout, so its transfer limits follow the
  // same environment value as the client.
  auto runtime = rt::Runtime::create(rt::TransferLimits{client->idle_timeout});
  if (!runtime) return raise_message(kinovel_error(), runtime.error()) != nullptr;
  parts.runtime = std::move(*runtime);
  parts.client = std::move(client);
  return true;
}

PythonClass& service_class() {
  static PythonClass cls(
      payload_class<ServiceState>("builtins.KinovelService", "KinovelService(api_key)\n--\n\n")
          .with_constructor(&construct)
          .with_methods(service_methods())
          .with_repr(&service_repr));
  return cls;
}

}  // namespace kinovel::py
