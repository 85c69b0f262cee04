/*
 * Adds two private module functions. download_function matches (service, source, path) and hands
 * the service to the bridge, which runs DownloadToFile on the other two arguments. Its start picks
 * the path by source type: a str is fetched as a URL with the client's api key, and any other
 * object is converted to an Archive and fetched through the provider. result turns the finished
 * FileDownload into an OSError or a (size, sha256) tuple. served_url_function converts a trial and
 * a type and returns the provider's URL or None; both bodies run inside guarded.
 */
#include "file_downloads.hpp"

#include <cerrno>
#include <string>

#include "bridge.hpp"

#include "network/file_download.hpp"
#include "provider/archives.hpp"
#include "provider/downloads.hpp"

namespace kinovel::py {

namespace {

// A str or os.PathLike, in the file system's encoding.
bool path_argument(PyObject* object, std::string& out) {
  PyObject* encoded = nullptr;
  // PyUnicode_FSConverter accepts a str or an os.PathLike and yields bytes; a rejected value is
  // reported through wrap_argument_error under the name "path".
  if (PyUnicode_FSConverter(object, &encoded) == 0) return wrap_argument_error("path");
  // On success the converter hands over a new bytes reference, which the Ref releases when the
  // function returns.
  Ref bytes = Ref::steal(encoded);
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

struct DownloadToFile {
  static constexpr const char* name = "_download_to_file";
  static constexpr Param params[] = {{"source"}, {"path"}};
  static constexpr Borrow borrow = Borrow::Shared;
  static constexpr const char* doc = kErrorsDoc;
  static Started<FileDownload> start(Call& call) {
    std::string path;
    // The path is converted before the source, so a bad path fails the call before any source
    // conversion is tried.
    if (!path_argument(call.object(1), path)) return {};
    // A str source is taken as a URL; any other object must convert to an Archive.
    if (PyUnicode_Check(call.object(0))) {
      std::string url;
      if (!call.convert(0, url)) return {};
      return download_to_file(call.client(), std::move(url), call.client().api_key, std::move(path));
    }
    Archive archive;
    if (!call.convert(0, archive)) return {};
    return provider::archive_to_file(call.client(), std::move(archive), std::move(path));
  }
  static PyObject* result(FileDownload&& done) {
    // A nonzero file_errno means writing the file failed. Copying it into errno lets
    // PyErr_SetFromErrno build an OSError with that code and its system message.
    if (done.file_errno != 0) {
      // The caller knows the file's name and adds it.
      errno = done.file_errno;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    // "K" packs the size as unsigned long long; "s#" builds a str from the sha256 characters with
    // their explicit length.
    return Py_BuildValue("(Ks#)", static_cast<unsigned long long>(done.file.size), done.file.sha256.data(),
                         static_cast<Py_ssize_t>(done.file.sha256.size()));
  }
};

// The public signature puts the service first, which DownloadToFile's own params leave out because
// the bridge receives it separately.
constexpr Param kDownloadParams[] = {{"service"}, {"source"}, {"path"}};
constexpr Signature kDownloadSignature{"_download_to_file", kDownloadParams};

PyObject* download_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[3];
    // values has one slot per parameter of kDownloadSignature; match_arguments fills them from
    // positional and keyword arguments or fails with an error set.
    if (!match_arguments(kDownloadSignature, args, nargs, kwnames, values)) return nullptr;
    // values + 1 lines up with DownloadToFile::params, so object(0) is the source and object(1) is
    // the path.
    return bridge_detail::run<DownloadToFile>(values[0], values + 1);
  });
}

constexpr Param kUrlParams[] = {{"trial"}, {"type"}};
constexpr Signature kUrlSignature{"_served_file_url", kUrlParams};

PyObject* served_url_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* values[2];
    if (!match_arguments(kUrlSignature, args, nargs, kwnames, values)) return nullptr;
    Activity trial;
    std::string type;
    if (!argument("trial", values[0], trial) || !argument("type", values[1], type)) return nullptr;
    const std::optional<std::string> url = provider::served_file_url(trial, type);
    // none().release() hands the caller a new reference to None.
    if (!url) return none().release();
    return text_to_python(*url);
  });
}

// Fastcall functions with keywords do not have the PyCFunction signature; the cast goes through a
// plain function pointer type, and the empty entry ends the table.
PyMethodDef file_functions[] = {
    {"_download_to_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&download_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "_download_to_file(service, source, path)\n--\n\nDownload a URL or a ready Archive into a new file, "
     "hashing it on the way; returns (size, sha256)."},
    {"_served_file_url", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&served_url_function)),
     METH_FASTCALL | METH_KEYWORDS,
     "_served_file_url(trial, type)\n--\n\nThe URL of the result file the data type is as it is, or None."},
    {},
};

}  // namespace

// PyModule_AddFunctions returns 0 on success, so false means an error is set.
bool add_file_downloads(PyObject* module) { return PyModule_AddFunctions(module, file_functions) == 0; }

}  // namespace kinovel::py
