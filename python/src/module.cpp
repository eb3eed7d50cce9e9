// kvda._kvda: the extension module under the kvda package. It holds the library's connection
// (Session), the acquisition (StreamCore and read) and the calibration of code arrays; the
// package's Python files build the public API on it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arrays.h"
#include "controls.h"
#include "describe.h"
#include "kvda.h"
#include "kvda/rack_info.h"
#include "library.h"
#include "session.h"
#include "stream.h"

namespace kvda::python {
namespace {

// The facts are gathered into a plain struct under the library's lock, and the dict is built only
// after the inner scope ends. That order matters: LibraryCall has released the GIL, and no Python
// object may be made without it. On leaving the scope the lock goes first and the GIL comes back
// second.
py::dict describe(Session &s) {
  reader::RackInfo info;
  {
    LibraryCall call;
    const Connection &c = *s.connection();
    c.require_usable();
    info = reader::read_rack_info(c.address, c.inventory);
  }
  return rack_dict(info);
}

py::dict layout(Session &s) {
  reader::Layout l;
  {
    LibraryCall call;
    s.connection()->require_usable();
    l = s.connection()->layout();
  }
  return layout_dict(l);
}

// Unlike describe and layout, this does not throw on a closed or lost connection; the bool is
// copied out before the lock is released.
bool is_open(Session &s) {
  LibraryCall call;
  return s.connection()->open;
}

// No LibraryCall here, since StreamCore's constructor takes it. The stream shares ownership of the
// Connection, so that state outlives a Session that Python has dropped.
std::unique_ptr<StreamCore> stream(Session &s, uint64_t block_frames, uint64_t frame_limit) {
  return std::make_unique<StreamCore>(s.connection(), block_frames, frame_limit);
}

py::dict read(Session &s, uint64_t frames, uint64_t block_frames) {
  return read_recording(s.connection(), frames, block_frames);
}

}  // namespace

// No argument has a default, so the Python callers must pass each one, with None for absent
// channels or ranges, which pybind11/stl.h turns into an empty optional.
void bind_session(py::module_ &m) {
  py::class_<Session>(m, "Session", "The library's connection to the rack (internal).")
      .def(py::init<const std::string &, int>(), py::arg("address"), py::arg("ring"))
      .def("close", [](Session &s) { s.close(); })
      .def_property_readonly("is_open", &is_open)
      .def("describe", &describe)
      .def("layout", &layout)
      .def(
          "configure",
          [](Session &s, int slot, std::optional<int> channels,
             std::optional<std::vector<int>> ranges) {
            configure_slot(*s.connection(), slot, channels, ranges);
          },
          py::arg("slot"), py::arg("channels"), py::arg("ranges"))
      .def_property(
          "divisor", [](Session &s) { return clock_divisor(*s.connection()); },
          [](Session &s, int d) { set_clock_divisor(*s.connection(), d); })
      .def(
          "balance",
          [](Session &s, bool write_eeprom, double timeout) {
            return balance(*s.connection(), write_eeprom, timeout);
          },
          py::arg("write_eeprom"), py::arg("timeout"))
      .def("stream", &stream, py::arg("block_frames"), py::arg("frame_limit"))
      .def("read", &read, py::arg("frames"), py::arg("block_frames"));
}

}  // namespace kvda::python

PYBIND11_MODULE(_kvda, m) {
  namespace kp = kvda::python;
  m.doc() = "The libkvda binding under the kvda package; use kvda.Rack instead.";
  kp::register_errors();
  // Session.stream returns a StreamCore, a type that bind_stream registers afterwards; this order
  // works because pybind11 looks the type up when the method runs.
  kp::bind_session(m);
  kp::bind_stream(m);
  m.def("calibrate", &kp::calibrate, pybind11::arg("codes"), pybind11::arg("scale"),
        pybind11::arg("offset"), pybind11::arg("out") = pybind11::none(),
        "Values code * scale + offset per channel (NaN for a missing code) of a uint32 "
        "(rows, channels) array, into out or a new float32 array.");
  m.def("unit_name", &kvda::reader::unit_name, pybind11::arg("exponent"),
        "The unit of a range's values from its table's power-of-ten exponent.");
  m.def("usable_calibration", &kvda::reader::usable_calibration, pybind11::arg("scale"),
        pybind11::arg("offset"), "Whether a calibration pair turns codes into values.");
  m.attr("library_version") = kvda_version;
  // Python sees 4294967295, the value that marks a missing sample in the uint32 code arrays.
  m.attr("missing_code") = kvda::reader::kMissingCode;
}
