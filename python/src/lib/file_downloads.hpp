#pragma once
// The private module functions behind the export's large files:
//   _download_to_file(service, source, path) -> (size, sha256)
//     source a URL or an Archive; the body is written into `path` (created
//     here, never an existing file) and hashed as it arrives, on the
//     service's runtime with the interpreter lock released, like a method
//     call (Ctrl-C, progress observers, retries, TLS and proxy settings).
//   _served_file_url(trial, type) -> str | None
//     the result file a data type is byte for byte, if any.
// A failure leaves no file at `path`.

#include "ref.hpp"

namespace kinovel::py {

// Adds both functions to the module. False with an error set.
bool add_file_downloads(PyObject* module);

}  // namespace kinovel::py
