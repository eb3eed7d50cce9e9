// The null sink of `kvda record --format null`: every code becomes its value, as a file writer
// would compute it, and nothing is kept. It measures what the recorder costs without a file.
#include <memory>

#include "writer.h"

namespace kvda::tool {
namespace {

class NullWriter final : public Writer {
 public:
  explicit NullWriter(const RecordingInfo &info) : slots_(info.slots), raw_(info.raw_codes) {}

  void write(const reader::Block &block) override {
    for (size_t i = 0; i < block.slots.size() && i < slots_.size(); ++i) {
      const reader::SlotRows &r = block.slots[i];
      const size_t n = static_cast<size_t>(slots_[i].channels);
      if (raw_ || r.codes.empty()) continue;
      for (size_t k = 0; k < r.rows * n; ++k)
        sum_ += code_value(r.codes[k], slots_[i].channel[k % n]);
    }
  }
  void finish(const Outcome &) override {}
  void discard() override {}
  void abandon() noexcept override {}
  std::string files() const override { return "nothing (--format null)"; }
  std::string part_files() const override { return ""; }

  // Read so that the conversion is not optimised away.
  double sum() const { return sum_; }

 private:
  std::vector<SlotLayout> slots_;
  bool raw_;
  double sum_ = 0;
};

}  // namespace

std::unique_ptr<Writer> open_null(const RecordingInfo &info) {
  return std::make_unique<NullWriter>(info);
}

}  // namespace kvda::tool
