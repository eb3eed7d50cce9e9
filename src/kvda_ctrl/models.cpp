// The module models: range tables, default records and the table that maps an EEPROM type code
// and variant to the record fields of that model. All of it is constant data, initialised at
// compile time so that it is valid before any constructor runs.
#include "kvda_ctrl/models.h"

namespace kvda::ctrl {

namespace {

constexpr kvda_range_t range(float lo, float hi, std::int16_t exponent = 0) {
  return kvda_range_t{lo, hi, 16, exponent};
}

// Starts from a value-initialised record, so fields not named here, such as the serial, stay zero.
// fill_record copies the result whole and then overwrites type, variant, ranges, flags and limits
// from the header and the model row; adc_bits and the aux values reach the slot only from here.
constexpr kvda_slot_t default_record(std::uint8_t type, std::uint8_t adc_bits,
                                     std::uint8_t max_channels, std::uint8_t num_ranges,
                                     std::uint8_t num_channels, std::uint16_t flags,
                                     std::uint16_t min_divisor, std::uint8_t aux, int aux_channels,
                                     const kvda_range_t *ranges) {
  kvda_slot_t r{};
  r.type = type;
  r.adc_bits = adc_bits;
  r.max_channels = max_channels;
  r.num_ranges = num_ranges;
  r.num_channels = num_channels;
  r.flags = flags;
  r.min_divisor = min_divisor;
  // Only the first aux_channels channels get the value; passing 0 leaves every channel's aux zero.
  for (int c = 0; c < aux_channels; ++c)
    r.channel[c].aux = aux;
  r.ranges = ranges;
  return r;
}

}  // namespace

constexpr kvda_range_t vda10a_ranges[4] = {range(-10.24f, 10.24f), range(-2.56f, 2.56f),
                                           range(-0.64f, 0.64f), range(-0.16f, 0.16f)};
constexpr kvda_range_t vda10_ranges[4] = {range(-10.0f, 10.0f), range(-2.5f, 2.5f),
                                          range(-0.625f, 0.625f), range(-0.15625f, 0.15625f)};
// Order matters: make_blank_image leaves entry 0 unscaled for variant 0 and narrows the others by
// 0.1 %.
constexpr kvda_range_t vda85_ranges[5] = {range(-35.713196f, 35.713196f, -3),
                                          range(-20.0f, 20.0f, -3), range(-10.0f, 10.0f, -3),
                                          range(-5.0f, 5.0f, -3), range(-2.5f, 2.5f, -3)};
// Asymmetric ranges whose span halves at each step: 5.0, 2.5, 1.25 and so on.
constexpr kvda_range_t vda34_ranges[6] = {
    range(-1.666f, 3.334f),     range(-0.833f, 1.667f),       range(-0.4165f, 0.8335f),
    range(-0.20825f, 0.41675f), range(-0.104125f, 0.208375f), range(-0.0520625f, 0.1041875f)};
constexpr kvda_range_t vda17_ranges[2] = {range(-10.24f, 10.24f), range(-5.12f, 5.12f)};

// Shared by several type codes, so its 16 channels can exceed a row's maximum; fill_record then
// lowers them, to 4 for type 16.
constexpr kvda_slot_t vda10_default_cfg =
    default_record(10, 16, 32, 4, 16, 0x11, 96, 0, 0, vda10a_ranges);
constexpr kvda_slot_t vda85_default_cfg =
    default_record(85, 16, 16, 5, 16, 0x11, 96, 127, 16, vda85_ranges);
constexpr kvda_slot_t vda34_default_cfg =
    default_record(34, 16, 4, 6, 4, 0x11, 96, 0, 0, vda34_ranges);
// The one default with 18 bits: a blank image's first range gets a scale of 20.48 / 262144 =
// 0.000078125.
constexpr kvda_slot_t vda17_default_cfg =
    default_record(17, 18, 16, 2, 16, 0x92, 48, 0, 0, vda17_ranges);

namespace {

// Models whose row does not depend on the variant, by type code.
struct typed_model {
  int type;
  model_entry model;
};

// After the two pointers a row holds range count, channel maximum, flags and divisor. A count
// below the table's length uses only its first entries, so type 11 has just -10.24 to 10.24.
constexpr typed_model fixed_models[] = {
    {11, {&vda10_default_cfg, vda10a_ranges, 1, 32, 0x51, 96}},
    {12, {&vda10_default_cfg, vda10a_ranges, 4, 8, 0x00, 192}},
    {15, {&vda10_default_cfg, vda10a_ranges, 4, 32, 0x31, 96}},
    {16, {&vda10_default_cfg, vda10a_ranges, 4, 4, 0x11, 96}},
    {17, {&vda17_default_cfg, vda17_ranges, 2, 16, 0x92, 48}},
    {31, {&vda10_default_cfg, vda10a_ranges, 1, 1, 0x51, 96}},
    {34, {&vda34_default_cfg, vda34_ranges, 6, 4, 0x11, 96}},
};

constexpr model_entry vda10_plain = {&vda10_default_cfg, vda10_ranges, 4, 32, 0x00, 192};
constexpr model_entry vda10_b = {&vda10_default_cfg, vda10a_ranges, 4, 32, 0x51, 96};
constexpr model_entry vda10_c = {&vda10_default_cfg, vda10a_ranges, 4, 32, 0x31, 96};
// Variant a, and every variant from d on.
constexpr model_entry vda10_a = {&vda10_default_cfg, vda10a_ranges, 4, 32, 0x11, 96};
constexpr model_entry vda85_plain = {&vda85_default_cfg, vda85_ranges, 5, 16, 0x00, 192};
constexpr model_entry vda85_variant = {&vda85_default_cfg, vda85_ranges, 5, 16, 0x11, 96};

}  // namespace

// The result points to constant static data and must not be freed; null means the type has no row,
// and discovery leaves that slot empty.
const model_entry *find_model(int type, int variant) {
  if (type == KVDA_MODEL_10) {
    switch (variant) {
      case 0:
        return &vda10_plain;
      case 2:
        return &vda10_b;
      case 3:
        return &vda10_c;
      default:
        return &vda10_a;
    }
  }
  if (type == KVDA_MODEL_85) return variant == 0 ? &vda85_plain : &vda85_variant;
  // Iterating by reference matters: the returned address must lie in the table, not in a loop
  // copy.
  for (const typed_model &m : fixed_models) {
    if (m.type == type) return &m.model;
  }
  return nullptr;
}

// A 16-byte header, then 8 bytes (two binary32 values) per range and channel in each table. Five
// ranges on 16 channels take 656 bytes with one table, 1296 with two. Discovery adds these sizes
// up to place the images, so they must match the layout make_blank_image writes.
int eeprom_image_size(const kvda_slot_t &record) {
  const int tables = (record.flags & KVDA_FLAG_TWO_TABLES) ? 2 : 1;
  return 16 + 8 * tables * record.num_ranges * record.max_channels;
}

}  // namespace kvda::ctrl
