// The library lock, signal checks and the translation of LibraryError into kvda.Error.
#include "library.h"

#include "kvda/rack_info.h"

namespace kvda::python {

// The reason comes from the library's one message buffer, so call this straight after the failing
// call and under the same lock, before another call can overwrite it. The code enters the text
// only when that buffer is empty, as in "start failed (code -3)", but is stored in the error
// either way.
LibraryError library_failure(const std::string &what, std::optional<int> code) {
  const std::string message = reader::library_message();
  std::string text = what;
  if (!message.empty()) text += (message.find('\n') != std::string::npos ? ":\n" : ": ") + message;
  if (code && message.empty()) text += " (code " + std::to_string(*code) + ")";
  return LibraryError(text, message, code);
}

std::recursive_mutex &library_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void check_signals() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::str text(const std::string &s) {
  PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

void register_errors() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Anything but a LibraryError leaves this lambda again, which makes pybind11 try its other
      // translators.
      if (p) std::rethrow_exception(p);
    } catch (const LibraryError &e) {
      const py::object error = py::module_::import("kvda.errors").attr("Error");
      const py::object code = e.code ? py::object(py::int_(*e.code)) : py::object(py::none());
      const py::object instance = error(text(e.what()), text(e.message), code);
      PyErr_SetObject(error.ptr(), instance.ptr());
    }
  });
}

}  // namespace kvda::python
