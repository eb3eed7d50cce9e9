// Calibrating code arrays with the reader's conversion, with the GIL released.
#include "arrays.h"

#include <stdexcept>
#include <string>

#include "kvda/reader.h"

namespace kvda::python {
namespace {

// Checks numpy arrays strictly, then turns codes into values with the reader's conversion. exact()
// refuses a wrong type or memory order instead of converting, so the pointers taken in calibrate()
// lead to the caller's own memory.
constexpr int kContiguous = py::array::c_style;

template <class T>
py::array_t<T, kContiguous> exact(const py::object &o, const char *what) {
  if (!py::array_t<T>::check_(o)) {
    throw py::type_error(std::string(what) + " must be a numpy array of " +
                         py::str(py::dtype::of<T>()).cast<std::string>());
  }
  const auto a = py::reinterpret_borrow<py::array>(o);
  if (!(a.flags() & py::array::c_style)) {
    throw py::value_error(std::string(what) + " must be C-contiguous");
  }
  // Type and order already match, so this takes a new reference and not a copy; values written
  // through `out` reach the caller's array because of that.
  return py::array_t<T, kContiguous>(a);
}

}  // namespace

py::array calibrate(const py::array &codes_in, const py::array &scale_in,
                    const py::array &offset_in, py::object out_in) {
  const auto codes = exact<uint32_t>(codes_in, "codes");
  if (codes.ndim() != 2) throw py::value_error("codes must have two dimensions (rows, channels)");
  const size_t rows = static_cast<size_t>(codes.shape(0));
  const size_t channels = static_cast<size_t>(codes.shape(1));
  const auto scale = exact<float>(scale_in, "scale");
  const auto offset = exact<float>(offset_in, "offset");
  // The dimension tests come first because shape(0) throws on an array without dimensions. Codes
  // of shape (1000, 16) need 16 scales and 16 offsets.
  if (scale.ndim() != 1 || offset.ndim() != 1 || static_cast<size_t>(scale.shape(0)) != channels ||
      static_cast<size_t>(offset.shape(0)) != channels) {
    throw py::value_error("scale and offset must hold one number per channel");
  }
  py::array_t<float, kContiguous> out;
  if (out_in.is_none()) {
    out = py::array_t<float, kContiguous>({rows, channels});
  } else {
    out = exact<float>(out_in, "out");
    if (out.ndim() != 2 || static_cast<size_t>(out.shape(0)) != rows ||
        static_cast<size_t>(out.shape(1)) != channels) {
      throw py::value_error("out must have the shape of codes");
    }
    if (!out.writeable()) throw py::value_error("out must be writeable");
  }
  std::vector<reader::ChannelSetting> setting(channels);
  for (size_t c = 0; c < channels; ++c) {
    setting[c].scale = scale.at(c);
    setting[c].offset = offset.at(c);
  }
  // Pointers are fetched while the GIL is held; the block below touches only plain memory, which
  // the local array references keep alive.
  const uint32_t *from = codes.data();
  float *to = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    reader::code_values(setting, from, rows, to);
  }
  return std::move(out);
}

}  // namespace kvda::python
