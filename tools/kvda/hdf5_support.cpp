// The HDF5 helpers. Errors are not printed by the library (the tool reports them); the message
// of the innermost error on HDF5's stack goes into the Failure's text, so that "No space left on
// device" reaches the user.
#include "hdf5_support.h"

#include "errors.h"

namespace kvda::tool::h5 {
namespace {

// Wraps HDF5 calls so that a failure becomes a Failure carrying the library's reason. A negative
// result reaches fail through must or the Id constructor; fail asks hdf5_reason for the text,
// which walks the error stack with this callback and keeps the description of entry 0, the
// innermost in an upward walk. The attr functions differ in their file type, memory type and
// dataspace, and share write_attribute for the rest.
herr_t keep_innermost(unsigned n, const H5E_error2_t *e, void *data) {
  if (n == 0 && e->desc != nullptr) *static_cast<std::string *>(data) = e->desc;
  return 0;
}

// What HDF5 says about its last error, or nothing. A failed write of the file driver names the
// system's reason ("error message = 'No space left on device'") among its details: that is
// what the user needs.
std::string hdf5_reason() {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keep_innermost, &reason);
  H5Eclear2(H5E_DEFAULT);
  // The tag is 17 characters long, so the text starts at `at` + 17 and runs to the next quote, or
  // to the end if there is none. A description without the tag is used whole.
  const std::string tag = "error message = '";
  const size_t at = reason.find(tag);
  if (at != std::string::npos) {
    const size_t end = reason.find('\'', at + tag.size());
    reason = reason.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
  }
  return reason.empty() ? "" : " (" + reason + ")";
}

[[noreturn]] void fail(const std::string &what) {
  // The text is put together before the throw unwinds the stack. The Id destructors that run
  // afterwards call HDF5 again, which resets its error stack.
  throw Failure("HDF5: cannot " + what + hdf5_reason());
}

void write_attribute(hid_t obj, const char *name, hid_t file_type, hid_t mem_type, hid_t space,
                     const void *data) {
  // H5Acreate2 refuses a name that exists, so an old value is deleted first. This lets the writer
  // set "end" at the start and replace it in finish.
  if (H5Aexists(obj, name) > 0) must(H5Adelete(obj, name), "replace an attribute");
  Id a(H5Acreate2(obj, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
       std::string("create the attribute ") + name);
  must(H5Awrite(a.get(), mem_type, data), std::string("write the attribute ") + name);
  if (!a.reset()) fail(std::string("write the attribute ") + name);
}

Id utf8_type() {
  Id type(H5Tcopy(H5T_C_S1), H5Tclose, "make a string type");
  must(H5Tset_size(type.get(), H5T_VARIABLE), "make a string type");
  must(H5Tset_cset(type.get(), H5T_CSET_UTF8), "make a string type");
  return type;
}

}  // namespace

Id::Id(hid_t id, herr_t (*close)(hid_t), const std::string &what) : id_(id), close_(close) {
  if (id_ < 0) fail(what);
}

Id &Id::operator=(Id &&o) noexcept {
  reset();
  id_ = std::exchange(o.id_, -1);
  close_ = o.close_;
  return *this;
}

void quiet_errors() {
  thread_local bool quiet = false;
  if (!quiet) H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  quiet = true;
}

// The identifier is forgotten even when closing fails, so it is not closed twice; a further call
// does nothing and returns true. The destructor drops the result, so callers that care about a
// failed close call this themselves.
bool Id::reset() {
  bool ok = true;
  if (id_ >= 0 && close_ != nullptr) ok = close_(id_) >= 0;
  id_ = -1;
  return ok;
}

void must(herr_t result, const std::string &what) {
  if (result < 0) fail(what);
}

Id scalar_space() {
  return Id(H5Screate(H5S_SCALAR), H5Sclose, "make a dataspace");
}

Id vector_space(hsize_t n) {
  return Id(H5Screate_simple(1, &n, nullptr), H5Sclose, "make a dataspace");
}

void attr(hid_t obj, const char *name, const std::string &value) {
  attr(obj, name, value.c_str());
}

void attr(hid_t obj, const char *name, const char *value) {
  const Id type = utf8_type();
  // A variable-length string is passed as a pointer to its char pointer, hence &value. The
  // temporary dataspace lives until the whole call has returned.
  write_attribute(obj, name, type.get(), type.get(), scalar_space().get(), &value);
}

void attr(hid_t obj, const char *name, double value) {
  write_attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, scalar_space().get(), &value);
}

// Has a name of its own because an integer given to attr would convert to double, which is exact
// only up to 2^53.
void attr_int(hid_t obj, const char *name, long long value) {
  const int64_t v = value;
  write_attribute(obj, name, H5T_STD_I64LE, H5T_NATIVE_INT64, scalar_space().get(), &v);
}

void attr_uint(hid_t obj, const char *name, uint64_t value) {
  write_attribute(obj, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, scalar_space().get(), &value);
}

void attr(hid_t obj, const char *name, const std::vector<float> &values) {
  write_attribute(obj, name, H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, vector_space(values.size()).get(),
                  values.data());
}

void attr(hid_t obj, const char *name, const std::vector<int32_t> &values) {
  write_attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, vector_space(values.size()).get(),
                  values.data());
}

void attr(hid_t obj, const char *name, const std::vector<std::string> &values) {
  std::vector<const char *> texts;
  for (const std::string &v : values)
    texts.push_back(v.c_str());
  const Id type = utf8_type();
  write_attribute(obj, name, type.get(), type.get(), vector_space(values.size()).get(),
                  texts.data());
}

}  // namespace kvda::tool::h5
