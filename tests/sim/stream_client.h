// Test-side view of the simulated rack's stream: a fixture that connects, points the stream at
// a UDP receiver of the test and starts/stops acquisition, and a version-3 packet parser.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kvda/sim/models.h"
#include "sim_client.h"
#include "sim_fixture.h"

namespace kvda::simtest {

// Parses version-3 datagrams and provides the fixture that steers the rack over its control
// connection. SetUp connects the client and tells the rack the receiver's port, after which run
// starts the stream and datagrams collects it. halt stops the stream and empties the receiver, so
// the next run begins without old packets. Parsing copies no samples: V3Packet points into the
// datagram, and its accessors need the mask and slot count that parse_v3 fills in.
struct V3Packet {
  bool status = false;
  uint64_t seq = 0;
  uint16_t mask = 0;
  int k = 0;  // carried slots
  size_t size = 0;
  const uint8_t *frames = nullptr;  // valid while the datagram lives
  std::array<uint16_t, 4> counters{};

  uint16_t word(int frame, int j) const { return rd_be16(frames + 2 * (frame * (k + 2) + j)); }
  uint16_t sample(int frame, int slot) const {
    // Counts the carried slots below this one: with mask 0x0A, slot 3 is word 1. The slot must be
    // in the mask, or another word of the frame is returned.
    return word(frame, __builtin_popcount(mask & ((1u << slot) - 1)));
  }
  uint32_t ext(int frame) const {
    return word(frame, k) | static_cast<uint32_t>(word(frame, k + 1)) << 16;
  }
};

inline bool parse_v3(const std::vector<uint8_t> &d, V3Packet *p) {
  if (d.size() < 10) return false;
  p->seq = rd_be64(d.data());
  const uint16_t m = rd_be16(d.data() + 8);
  p->status = (m & 0x8000) != 0;
  p->mask = static_cast<uint16_t>(m & 0xFF);
  p->k = __builtin_popcount(p->mask);
  p->size = d.size();
  if (p->status) {
    if (d.size() < 18) return false;
    for (int i = 0; i < 4; ++i)
      p->counters[i] = rd_be16(d.data() + 10 + 2 * i);
    return true;
  }
  p->frames = d.data() + 10;
  // Extra bytes at the end are accepted and show in size; a datagram too short for 64 frames is
  // refused.
  return d.size() >= 10 + 128 * static_cast<size_t>(p->k + 2);
}

// A calibration pair as the module's EEPROM holds it.
struct Pair {
  float scale = 0;
  float offset = 0;
};

class StreamTest : public test::SimRackTest {
 protected:
  void SetUp() override {
    test::SimRackTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check
    // attach would run with no rack.
    if (HasFatalFailure()) return;
    attach();
  }

  void attach() {
    ASSERT_TRUE(client.connect(address()));
    // The port travels in the low 16 bits of the command, and the payload is empty.
    ASSERT_EQ(client.write(0x20000 + rx.port(), {}).status, 0);
  }

  void restart(const sim::RackConfig &cfg) {
    restart_rack(cfg);
    attach();
  }

  void run(uint16_t divisor, uint16_t decimated = 0) {
    ASSERT_EQ(client.write(66, regs(8, {divisor, 0, decimated, 0, 0})).status, 0);
    // The first write sets the registers with bit 15 clear; this one repeats the divisor with bit
    // 15 set, which starts the stream. The divisor must therefore stay below 0x8000.
    ASSERT_EQ(client.write(66, regs(8, {static_cast<uint16_t>(divisor | 0x8000)})).status, 0);
  }

  void halt(uint16_t divisor) {
    ASSERT_EQ(client.write(66, regs(8, {divisor})).status, 0);
    // Waits until the rack reports the stop before draining; otherwise late packets would land in
    // the next run.
    ASSERT_TRUE(rack().wait_for([&] { return !rack().counters().running; }, 2000));
    rx.drain();
  }

  std::vector<std::vector<uint8_t>> datagrams(size_t n, int timeout_ms = 3000) {
    return rx.collect(n, timeout_ms);
  }

  Pair pair(int slot, int channel, int range) {
    const sim::SlotConfig &sc = rack().config().slots[slot];
    const sim::ModelInfo *m = sim::find_model(sc.type, sc.variant);
    const int index = channel * m->num_ranges + range;
    // Reads 16 leading bytes and the pairs up to the wanted one. With 4 ranges, channel 2 and
    // range 1 is index 9: 96 bytes, scale at 88, offset at 92. A reply of another size leaves both
    // at 0.
    Reply r = client.read(96 + slot, 16 + 8 * (index + 1));
    Pair p;
    if (r.payload.size() == static_cast<size_t>(16 + 8 * (index + 1))) {
      p.scale = rd_le_float(&r.payload[16 + 8 * index]);
      p.offset = rd_le_float(&r.payload[20 + 8 * index]);
    }
    return p;
  }

  // Makes channel read exactly code through its pair (range 0 unless given).
  void set_code(int slot, int channel, uint32_t code, int range = 0) {
    // range must be the one the slot is set to, since each range has its own pair.
    const Pair p = pair(slot, channel, range);
    rack().set_signal(
        slot, channel,
        sim::Signal{sim::Signal::constant, 0, 0, static_cast<double>(code) * p.scale + p.offset});
  }

  ControlClient client;
  UdpReceiver rx;
};

}  // namespace kvda::simtest
