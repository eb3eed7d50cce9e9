// Small helpers over the HDF5 C API for the recording writer: an owner of identifiers that
// closes each with its own function, checked calls that throw Failure, and attributes of the
// few kinds a recording has. Strings are variable-length UTF-8, which h5py reads as str.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvda::tool::h5 {

class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t), const std::string &what);
  Id(Id &&o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
  Id &operator=(Id &&o) noexcept;
  ~Id() { reset(); }
  Id(const Id &) = delete;
  Id &operator=(const Id &) = delete;
  // Closes the identifier; false when HDF5 reports that the close failed.
  bool reset();
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// Keeps HDF5 from printing its error stack on this thread (the tool reports failures itself;
// the library keeps this setting per thread).
void quiet_errors();

// Throws Failure("HDF5: cannot WHAT ...") with HDF5's innermost message when `result` < 0.
void must(herr_t result, const std::string &what);

Id scalar_space();
Id vector_space(hsize_t n);

void attr(hid_t obj, const char *name, const std::string &value);
void attr(hid_t obj, const char *name, const char *value);
void attr(hid_t obj, const char *name, double value);
void attr_int(hid_t obj, const char *name, long long value);
void attr_uint(hid_t obj, const char *name, uint64_t value);
void attr(hid_t obj, const char *name, const std::vector<float> &values);
void attr(hid_t obj, const char *name, const std::vector<int32_t> &values);
void attr(hid_t obj, const char *name, const std::vector<std::string> &values);

}  // namespace kvda::tool::h5
