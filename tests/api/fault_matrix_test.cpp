// The fault matrix: one fault of the stream or of the control channel per case, injected by the
// simulated rack, through the shared library as an application uses it. Each case asserts the
// documented outcome within its time bound, and that after kvda_close the process holds no more
// descriptors and threads than before kvda_init (LeakSanitizer covers the memory in the
// sanitizer build). Faults that other tests already pin down in detail are not repeated here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/init_test_helpers.h"
#include "api/resource_count.h"
#include "sim_fixture.h"

using namespace kvda::test;
using kvda::sim::Faults;
using kvda::sim::RackConfig;
using kvda::sim::Request;
using kvda::sim::StreamCounters;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kV3Divisor = 480;              // 100000 frames/s: a packet every 0.64 ms
constexpr int kV2Divisor = 1920;             // 25000 frames/s: a datagram of 32 frames every 1.3 ms
constexpr std::uint64_t kStreamUnits = 300;  // packets (datagrams) the rack generates per case
constexpr int kStreamBoundMs = 10000;
constexpr int kFramesPerPacket = 64;
constexpr int kRingMask = kSamples - 1;
constexpr int kRequestTimeoutMs = 5000;  // the library's bound on a reply that never comes

// Indices below `count` that every_n selects.
std::vector<std::uint64_t> every(std::uint64_t n, std::uint64_t count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = n - 1; i < count; i += n)
    out.push_back(i);
  return out;
}

// What one stream case leaves behind.
struct StreamRun {
  kvda_stats_t stats{};
  StreamCounters rack;
  long frames = 0;
  int ptr = 0;    // published write index, counted from where the stream began
  int start = 0;  // the write index when the stream began (it carries over between inits)
  int stop_result = 0;
  int words_per_unit = 0;  // data words of a version-3 packet, or of a version-2 frame
  int frame_words = 0;     // data words of one frame: one per occupied slot
  // The published words split into data words and marker pairs (payload, data words before).
  std::vector<std::uint32_t> data;
  std::vector<std::pair<std::uint32_t, std::size_t>> markers;

  // Version 3: the indices (from the stream's start) of the packets that a lost-packet marker
  // opens: the zero packets that stand in for lost ones.
  std::vector<std::uint64_t> zero_packets() const {
    std::vector<std::uint64_t> out;
    for (const auto &m : markers) {
      if (m.first == KVDA_MARKER_LOST_PACKET) out.push_back(m.second / words_per_unit);
    }
    return out;
  }
  std::size_t markers_of(std::uint32_t payload) const {
    std::size_t n = 0;
    for (const auto &m : markers)
      n += m.first == payload ? 1 : 0;
    return n;
  }
  bool packet_is_zero(long p) const {
    for (int i = 0; i < words_per_unit; ++i) {
      if (KVDA_WORD_CODE(data[static_cast<std::size_t>(p * words_per_unit + i)]) != 0) return false;
    }
    return true;
  }
};

// Every data word is one of an occupied slot with a channel inside its active channels, and each
// frame holds the occupied slots in ascending order (no slot is decimated at the divisors used
// here). The only markers are loss markers, since no sync marker is asked for and the external
// sync stays low.
void expect_layout(const StreamRun &run) {
  const int per_frame = run.frame_words;
  long bad = 0;
  std::uint32_t previous_slot = 0;
  for (std::size_t i = 0; i < run.data.size(); ++i) {
    const std::uint32_t w = run.data[i];
    const kvda_slot_t &rec = kvdcfg[KVDA_WORD_SLOT(w)];
    if (rec.type == 0 || KVDA_WORD_CHANNEL(w) >= rec.num_channels) ++bad;
    if (i % per_frame != 0 && KVDA_WORD_SLOT(w) <= previous_slot) ++bad;
    previous_slot = KVDA_WORD_SLOT(w);
  }
  EXPECT_EQ(bad, 0) << "of " << run.data.size() << " words";
  long other = 0;
  for (const auto &m : run.markers) {
    const bool loss = m.first == KVDA_MARKER_LOST_PACKET || KVDA_MARKER_IS_GAP(m.first);
    if (!loss || m.second % per_frame != 0) ++other;
  }
  EXPECT_EQ(other, 0) << "of " << run.markers.size() << " markers";
  EXPECT_EQ(static_cast<std::size_t>(run.ptr), run.data.size() + 2 * run.markers.size());
}

// Version-3 bookkeeping that holds for every case whose stream still fits in the ring: one
// publication of 64 frames per packet, zero packets included, and all of them in the ring, each
// zero packet marked and of code 0.
void expect_whole_packets(const StreamRun &run) {
  EXPECT_EQ(run.frames, kFramesPerPacket * run.stats.packets);
  EXPECT_EQ(static_cast<long>(run.data.size()), run.stats.packets * run.words_per_unit);
  expect_layout(run);
  for (std::uint64_t p : run.zero_packets()) {
    EXPECT_TRUE(run.packet_is_zero(static_cast<long>(p))) << "packet " << p;
  }
}

// Version 2: the simulated rack numbers the channel of frame n as n % 32, so counting the frames
// published and the frames the GAP pairs say are missing must give every data word its
// channel. No gap is of unknown length: the rate and the arrival times tell every one.
void expect_gaps_account_for_every_frame(const StreamRun &run) {
  ASSERT_FALSE(run.data.empty());
  std::uint64_t frame = KVDA_WORD_CHANNEL(run.data[0]);  // the first one's, taken as it is
  std::size_t m = 0;
  long wrong = 0, unknown = 0;
  for (std::size_t i = 0; i < run.data.size(); ++i) {
    for (; m < run.markers.size() && run.markers[m].second == i; ++m) {
      const std::uint32_t p = run.markers[m].first;
      if (p == KVDA_MARKER_GAP_UNKNOWN) {
        ++unknown;
      } else if (KVDA_MARKER_IS_GAP(p)) {
        frame += KVDA_MARKER_GAP_FRAMES(p);
      }
    }
    if (i > 0 && i % run.frame_words == 0) ++frame;
    const std::uint32_t w = run.data[i];
    const unsigned channel =
        static_cast<unsigned>(frame % 32) & (kvdcfg[KVDA_WORD_SLOT(w)].num_channels - 1u);
    if (KVDA_WORD_CHANNEL(w) != channel) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << run.data.size() << " words";
  EXPECT_EQ(unknown, 0);
}

struct StreamCase {
  const char *name;
  int version;
  void (*faults)(Faults &);
  void (*check)(const StreamRun &);
};

void PrintTo(const StreamCase &c, std::ostream *os) {
  *os << c.name;
}

const StreamCase kStreamCases[] = {
    {"V3NoFault", 3, [](Faults &) {},
     [](const StreamRun &r) {
       expect_whole_packets(r);
       EXPECT_EQ(r.stats.packets, static_cast<long>(r.rack.packets_generated));
       EXPECT_EQ(r.stats.lost_packets, 0u);
       EXPECT_EQ(r.stats.out_of_order, 0u);
       EXPECT_TRUE(r.zero_packets().empty());
     }},
    {"V3PacketLoss", 3, [](Faults &f) { f.drop.every_n = 25; },
     [](const StreamRun &r) {
       expect_whole_packets(r);
       const std::uint64_t g = r.rack.packets_generated;
       std::vector<std::uint64_t> lost = every(25, g);
       // A loss at the very end leaves no gap behind it.
       const bool last_lost = !lost.empty() && lost.back() == g - 1;
       if (last_lost) lost.pop_back();
       EXPECT_EQ(r.stats.lost_packets, lost.size());
       EXPECT_EQ(r.stats.out_of_order, 0u);
       EXPECT_EQ(r.stats.packets, static_cast<long>(g) - (last_lost ? 1 : 0));
       EXPECT_EQ(r.zero_packets(), lost);
     }},
    {"V3Duplicates", 3, [](Faults &f) { f.duplicate.every_n = 25; },
     [](const StreamRun &r) {
       expect_whole_packets(r);
       const std::uint64_t g = r.rack.packets_generated;
       // A late packet is counted at the next publication, so the copy of the very last
       // packet is never seen.
       std::vector<std::uint64_t> copies = every(25, g);
       if (!copies.empty() && copies.back() == g - 1) copies.pop_back();
       EXPECT_EQ(r.stats.out_of_order, copies.size());
       EXPECT_EQ(r.stats.lost_packets, 0u);
       EXPECT_EQ(r.stats.packets, static_cast<long>(g));
       EXPECT_TRUE(r.zero_packets().empty());
     }},
    {"V3Reordering", 3, [](Faults &f) { f.reorder.every_n = 25; },
     [](const StreamRun &r) {
       expect_whole_packets(r);
       const std::uint64_t g = r.rack.packets_generated;
       // Each held-back packet is replaced by a zero packet when its successor comes first,
       // then dropped as late; one held back at the very end comes in order. A late packet is
       // counted at the next publication, so one that follows the last packet is not seen.
       std::vector<std::uint64_t> late = every(25, g);
       if (!late.empty() && late.back() == g - 1) late.pop_back();
       const bool last_unseen = !late.empty() && late.back() == g - 2;
       EXPECT_EQ(r.stats.lost_packets, late.size());
       EXPECT_EQ(r.stats.out_of_order, late.size() - (last_unseen ? 1 : 0));
       EXPECT_EQ(r.stats.packets, static_cast<long>(g));
       EXPECT_EQ(r.zero_packets(), late);
     }},
    {"V3SmallSequenceJump", 3,
     [](Faults &f) {
       f.sequence_jump = 5;
       f.sequence_jump_at = 100;
     },
     [](const StreamRun &r) {
       expect_whole_packets(r);
       EXPECT_EQ(r.stats.lost_packets, 5u);
       EXPECT_EQ(r.stats.packets, static_cast<long>(r.rack.packets_generated) + 5);
       EXPECT_EQ(r.zero_packets(), (std::vector<std::uint64_t>{100, 101, 102, 103, 104}));
     }},
    {"V3HugeSequenceJump", 3,
     [](Faults &f) {
       f.sequence_jump = (std::int64_t{1} << 33) + 7;
       f.sequence_jump_at = 50;
     },
     [](const StreamRun &r) {
       // A jump further than the ring is taken once the next packet follows it: not filled,
       // marked as a gap of unknown length before packet 50, counted whole (which saturates).
       expect_whole_packets(r);
       EXPECT_EQ(r.stats.lost_packets, 0xFFFFFFFFu);
       EXPECT_EQ(r.stats.packets, static_cast<long>(r.rack.packets_generated));
       EXPECT_TRUE(r.zero_packets().empty());
       ASSERT_EQ(r.markers.size(), 1u);
       EXPECT_EQ(r.markers[0].first, KVDA_MARKER_GAP_UNKNOWN);
       EXPECT_EQ(r.markers[0].second, static_cast<std::size_t>(50 * r.words_per_unit));
     }},
    {"V3StrayDatagramFarAhead", 3,
     [](Faults &f) {
       f.stray_sequence = 4000000000u;
       f.stray_at = 100;
     },
     [](const StreamRun &r) {
       // One datagram from the rack with a far-ahead sequence number: held back, then dropped
       // as a stray when the stream goes on; nothing is lost or marked.
       expect_whole_packets(r);
       EXPECT_EQ(r.stats.packets, static_cast<long>(r.rack.packets_generated));
       EXPECT_EQ(r.stats.lost_packets, 0u);
       EXPECT_EQ(r.stats.out_of_order, 1u);
       EXPECT_TRUE(r.markers.empty());
     }},
    {"V3TruncatedDatagrams", 3,
     [](Faults &f) { f.truncate_datagrams = 10 + 2 * (4 + 2) * 20; },  // 20 whole frames
     [](const StreamRun &r) {
       // A datagram too short for its layout is no packet's samples: every one stands in as a
       // lost packet, marked, of code 0, counted.
       expect_whole_packets(r);
       const long g = static_cast<long>(r.rack.packets_generated);
       EXPECT_EQ(r.stats.packets, g);
       EXPECT_EQ(r.stats.lost_packets, static_cast<std::uint32_t>(g));
       EXPECT_EQ(static_cast<long>(r.zero_packets().size()), g);
     }},
    {"V3OversizeDatagrams", 3, [](Faults &f) { f.oversize_datagrams = 300; },
     [](const StreamRun &r) {
       expect_whole_packets(r);
       EXPECT_EQ(r.stats.packets, static_cast<long>(r.rack.packets_generated));
       EXPECT_EQ(r.stats.lost_packets, 0u);
       EXPECT_EQ(r.stats.out_of_order, 0u);
       EXPECT_TRUE(r.zero_packets().empty());
     }},
    {"V2DatagramLoss", 2, [](Faults &f) { f.drop.every_n = 25; },
     [](const StreamRun &r) {
       // Every lost datagram is 32 frames missing, counted and marked where they were. A loss
       // among the last few datagrams may have no datagram behind it that was received before
       // the stop, and then shows no gap.
       const std::uint64_t g = r.rack.packets_generated;
       std::vector<std::uint64_t> lost = every(25, g);
       if (!lost.empty() && lost.back() == g - 1) lost.pop_back();
       const bool near_end = !lost.empty() && lost.back() + 3 >= g;
       EXPECT_LE(r.stats.lost_packets, lost.size());
       EXPECT_GE(r.stats.lost_packets, lost.size() - (near_end ? 1 : 0));
       EXPECT_EQ(r.stats.status3, 0u);
       EXPECT_EQ(r.markers_of(KVDA_MARKER_GAP(32)), r.stats.lost_packets);
       EXPECT_EQ(static_cast<long>(r.data.size()), r.frames * r.words_per_unit);
       expect_layout(r);
       expect_gaps_account_for_every_frame(r);
     }},
    {"V2Duplicates", 2, [](Faults &f) { f.duplicate.every_n = 25; },
     [](const StreamRun &r) {
       // A repeated datagram's frames are late: dropped and counted, nothing missing. The copy
       // of the last datagram may have come after the stop.
       const std::uint64_t g = r.rack.packets_generated;
       const std::vector<std::uint64_t> copies = every(25, g);
       const bool last = !copies.empty() && copies.back() == g - 1;
       EXPECT_LE(r.stats.out_of_order, 32 * copies.size());
       EXPECT_GE(r.stats.out_of_order, 32 * (copies.size() - (last ? 1 : 0)));
       EXPECT_EQ(r.stats.lost_packets, 0u);
       EXPECT_TRUE(r.markers.empty());
       EXPECT_EQ(static_cast<long>(r.data.size()), r.frames * r.words_per_unit);
       expect_layout(r);
       expect_gaps_account_for_every_frame(r);
     }},
    {"V2Reordering", 2, [](Faults &f) { f.reorder.every_n = 25; },
     [](const StreamRun &r) {
       // A datagram held back is missing when its successor comes (a gap of 32 frames), and
       // its frames are late when it comes after all.
       const std::uint64_t g = r.rack.packets_generated;
       std::vector<std::uint64_t> late = every(25, g);
       if (!late.empty() && late.back() >= g - 2) late.pop_back();
       EXPECT_GE(r.stats.lost_packets, late.size());
       EXPECT_LE(r.stats.lost_packets, late.size() + 1);
       EXPECT_GE(r.stats.out_of_order, 32 * late.size());
       EXPECT_EQ(r.markers_of(KVDA_MARKER_GAP(32)), r.stats.lost_packets);
       EXPECT_EQ(static_cast<long>(r.data.size()), r.frames * r.words_per_unit);
       expect_layout(r);
       expect_gaps_account_for_every_frame(r);
     }},
    {"V2TruncatedDatagrams", 2,
     [](Faults &f) { f.truncate_datagrams = 7 * 20 + 6; },  // 7 frames and 3 words of the 8th
     [](const StreamRun &r) {
       // The cut frame runs into the next datagram's first frame: both are dropped as one
       // overlong frame and the counter gap to the next is counted in lost words; the six
       // frames between get through.
       const long datagrams = static_cast<long>(r.rack.packets_sent);
       EXPECT_LE(r.frames, 7 * datagrams);
       EXPECT_GE(r.frames, 6 * (datagrams - 3));
       EXPECT_GE(r.stats.status1, static_cast<std::uint32_t>(datagrams - 3));
       EXPECT_GT(r.stats.status3, 0u);
       EXPECT_EQ(static_cast<long>(r.data.size()), r.frames * r.words_per_unit);
       expect_layout(r);
       expect_gaps_account_for_every_frame(r);
     }},
    {"V2OversizeDatagrams", 2, [](Faults &f) { f.oversize_datagrams = 6; },  // three junk words
     [](const StreamRun &r) {
       // The junk after each datagram's last frame is read as a frame that swallows the next
       // datagram's first one: one frame dropped (as overlong, or as late when the junk reads
       // as a counter just behind) and one counter gap per datagram.
       const long datagrams = static_cast<long>(r.rack.packets_sent);
       EXPECT_LE(r.frames, 32 * datagrams);
       EXPECT_GE(r.frames, 31 * (datagrams - 3));
       EXPECT_GE(r.stats.status1 + r.stats.out_of_order, static_cast<std::uint32_t>(datagrams - 3));
       EXPECT_EQ(static_cast<long>(r.data.size()), r.frames * r.words_per_unit);
       expect_layout(r);
       expect_gaps_account_for_every_frame(r);
     }},
};

class StreamFaults : public SimRackTest, public ::testing::WithParamInterface<StreamCase> {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = RackConfig::default_rack();  // slots 0-3: models 10a, 17, 85a, 34
    cfg.version = GetParam().version;
    GetParam().faults(cfg.faults);
    return cfg;
  }
};

TEST_P(StreamFaults, OutcomeAsDocumentedAndNothingLeftAfterClose) {
  const StreamCase &c = GetParam();
  const ResourceCount before;
  std::uint32_t *ring = kvda_init(kSamples, address().c_str());
  ASSERT_NE(ring, nullptr) << kvda_message;
  ASSERT_EQ(kvda_set_clock_divisor(c.version >= 3 ? kV3Divisor : kV2Divisor), 0) << kvda_message;

  StreamRun run;
  for (int s = 0; s < 8; ++s) {
    const kvda_slot_t &rec = kvdcfg[s];
    if (rec.type == 0) continue;
    ASSERT_EQ(rec.flags & 0x100, 0) << "slot " << s << " decimated";
    ++run.frame_words;
  }
  run.words_per_unit = run.frame_words * (c.version >= 3 ? kFramesPerPacket : 1);
  run.start = kvda_get_buffer_ptr();
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  EXPECT_TRUE(rack().wait_for([&] { return rack().counters().packets_generated >= kStreamUnits; },
                              kStreamBoundMs));
  run.stop_result = kvda_stop();
  EXPECT_EQ(run.stop_result, 0) << kvda_message;

  // The receiver may still be taking the last datagrams, and a version-2 receiver publishes the
  // counts of the last one once the socket has been quiet for its time-out: the statistics are
  // read once they have stayed the same for a while (within a bound).
  kvda_get_stats(&run.stats);
  for (int i = 0, same = 0; i < 100 && same < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kvda_stats_t now{};
    kvda_get_stats(&now);
    same = std::memcmp(&now, &run.stats, sizeof now) == 0 ? same + 1 : 0;
    run.stats = now;
  }
  run.frames = kvda_get_frame_count();
  run.ptr = (kvda_get_buffer_ptr() - run.start) & kRingMask;
  run.rack = rack().counters();
  // Only what the library has published may be read: a version-2 frame that was dropped has
  // left words beyond the write index, which belong to the receiver.
  for (long i = 0; i < std::min<long>(run.ptr, kSamples); ++i) {
    const std::uint32_t w = ring[(run.start + i) & kRingMask];
    if (w == KVDA_MARKER && i + 1 < run.ptr) {
      run.markers.emplace_back(ring[(run.start + i + 1) & kRingMask], run.data.size());
      ++i;
    } else {
      run.data.push_back(w);
    }
  }
  // What was seen, for the test report (--gtest_output).
  RecordProperty("packets", std::to_string(run.stats.packets));
  RecordProperty("lost_packets", std::to_string(run.stats.lost_packets));
  RecordProperty("out_of_order", std::to_string(run.stats.out_of_order));
  RecordProperty("status1", std::to_string(run.stats.status1));
  RecordProperty("status3", std::to_string(run.stats.status3));
  RecordProperty("frames", std::to_string(run.frames));
  RecordProperty("rack_generated", std::to_string(run.rack.packets_generated));
  RecordProperty("rack_sent", std::to_string(run.rack.packets_sent));
  c.check(run);

  kvda_close();
  before.expect_same(rack());
}

INSTANTIATE_TEST_SUITE_P(Matrix, StreamFaults, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                           return std::string(info.param.name);
                         });

// A rack that goes on streaming after the stop: the stop gives up within its fifty polls, and
// kvda_close still ends the receiver and releases everything while datagrams keep coming.
class StreamingAfterStop : public SimRackTest {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = RackConfig::default_rack();
    cfg.faults.ignore_stop = true;
    return cfg;
  }
};

TEST_F(StreamingAfterStop, StopFailsAndCloseStillReleasesEverything) {
  const ResourceCount before;
  ASSERT_NE(kvda_init(kSamples, address().c_str()), nullptr) << kvda_message;
  ASSERT_EQ(kvda_set_clock_divisor(kV3Divisor), 0);
  ASSERT_EQ(kvda_start(), 0) << kvda_message;
  ASSERT_TRUE(rack().wait_for([] { return kvda_get_frame_count() != 0; }, kStreamBoundMs));
  auto t0 = Clock::now();
  EXPECT_EQ(kvda_stop(), -4);
  EXPECT_STREQ(kvda_message, "Cannot stop data stream");
  EXPECT_LT(elapsed_ms(t0), 2000);
  t0 = Clock::now();
  kvda_close();
  EXPECT_LT(elapsed_ms(t0), 2000);
  EXPECT_TRUE(rack().counters().running);
  const int frames = kvda_get_frame_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kvda_get_frame_count(), frames);  // no receiver any more
  before.expect_same(rack());
}

// Faults of the control channel during kvda_init.
struct InitCase {
  const char *name;
  std::function<void(RackConfig &)> rack;
  bool succeeds;
  std::function<void(const std::string &message)> check;
  long bound_ms;
};

void PrintTo(const InitCase &c, std::ostream *os) {
  *os << c.name;
}

const InitCase kInitCases[] = {
    {"ReplyNeverComesToTheIdentification", [](RackConfig &cfg) { cfg.faults.no_reply = {66}; },
     false, [](const std::string &m) { EXPECT_EQ(m, "Rack not found"); }, kRequestTimeoutMs + 2000},
    {"ReplyNeverComesToAnEepromRead", [](RackConfig &cfg) { cfg.faults.no_reply = {96}; }, false,
     // The connection is given up after the time-out, so every later slot fails at once.
     [](const std::string &m) { EXPECT_EQ(m, device_line() + "\nNo modules found"); },
     kRequestTimeoutMs + 2000},
    {"ReplyLongerThanAskedIsDropped", [](RackConfig &cfg) { cfg.faults.oversize_reply[96] = 100; },
     true,
     [](const std::string &m) {
       EXPECT_EQ(kvdcfg[0].type, 10);
       EXPECT_EQ(kvdcfg[0].variant, 1);
       EXPECT_NE(m.find("\n slot 3: kvda34"), std::string::npos) << m;
     },
     3000},
    {"ReplyTooLongToDropCostsTheConnection",
     [](RackConfig &cfg) { cfg.faults.oversize_reply[96] = 100000; }, false,
     [](const std::string &m) {
       EXPECT_EQ(m.rfind(device_line() + "\n slot 0: kvda10a", 0), 0u) << m;
       EXPECT_TRUE(ends_with(m, "\nCannot configure rack controller")) << m;
     },
     3000},
    {"UnreadableEepromOfTheOnlyModule",
     [](RackConfig &cfg) {
       cfg = rack_with(3, {{2, module_slot(10, 1, "UNREAD")}});
       cfg.slots[2].unreadable = true;
     },
     false, [](const std::string &m) { EXPECT_EQ(m, device_line() + "\nNo modules found"); }, 3000},
};

class InitFaults : public SimRackTest, public ::testing::WithParamInterface<InitCase> {
 protected:
  RackConfig rack_config() override {
    RackConfig cfg = RackConfig::default_rack();
    GetParam().rack(cfg);
    return cfg;
  }
};

TEST_P(InitFaults, OutcomeAsDocumentedAndNothingLeftAfterClose) {
  const InitCase &c = GetParam();
  const ResourceCount before;
  const auto t0 = Clock::now();
  std::uint32_t *ring = kvda_init(kSamples, address().c_str());
  EXPECT_LT(elapsed_ms(t0), c.bound_ms);
  EXPECT_EQ(ring != nullptr, c.succeeds) << kvda_message;
  c.check(kvda_message);
  kvda_close();
  before.expect_same(rack());
}

INSTANTIATE_TEST_SUITE_P(Matrix, InitFaults, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
