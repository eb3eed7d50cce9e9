// Control protocol of the simulated rack, seen through a plain socket client: identification,
// EEPROM reads, register writes, port change, rack configuration, EEPROM write-back and
// persistence, connection replacement and robustness against garbage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "kvda/sim/models.h"
#include "sim_client.h"
#include "sim_fixture.h"

namespace kvda::sim {
namespace {

using simtest::ControlClient;
using simtest::regs;
using simtest::Reply;

// Talks to the rack as a client would and then compares two views: the reply on the wire and the
// rack's own state, such as registers, EEPROM contents, request log and stream port. The
// connection is not opened in advance, because many tests first restart the rack with their own
// configuration; connect has to follow each restart. Where the rack changes state in the
// background, as on a new connection or a running stream, a test uses wait_for before it looks.
class ControlTest : public test::SimRackTest {
 protected:
  // A failed ASSERT_TRUE leaves this helper but not the test that called it, so the test goes on
  // to its own checks.
  void connect() { ASSERT_TRUE(client.connect(address())); }
  ControlClient client;
};

// Takes the signed code from the upper 16 bits of a status: 0xFFFB0000 gives -5. The shift keeps
// the sign.
int failure_code(int32_t status) {
  return status >> 16;
}

// Copies by length, so NUL bytes stay in the string and a comparison covers the terminator too.
std::string text_of(const std::vector<uint8_t> &p) {
  return std::string(p.begin(), p.end());
}

TEST_F(ControlTest, IdentificationCarriesEachRackVersion) {
  for (int version : {1, 2, 3}) {
    RackConfig cfg = RackConfig::default_rack();
    cfg.version = version;
    restart_rack(cfg);
    connect();
    Reply r = client.read(66, 64);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.payload.size(), r.length);
    ASSERT_LE(r.payload.size(), 64u);
    ASSERT_FALSE(r.payload.empty());
    EXPECT_EQ(r.payload.back(), 0) << "NUL-terminated";
    // The closing dot belongs to the prefix, so version 1 could not be mistaken for a number that
    // merely begins with 1.
    const std::string prefix = "RT_RACK_v" + std::to_string(version) + ".";
    EXPECT_EQ(text_of(r.payload).substr(0, prefix.size()), prefix);
  }
}

TEST_F(ControlTest, IdentificationWithoutVersionAndShortBuffer) {
  RackConfig cfg = RackConfig::default_rack();
  cfg.id_text = "ACME data box";
  restart_rack(cfg);
  connect();
  Reply r = client.read(66, 64);
  // The configured text replaces the whole identification, version included, and one NUL is added:
  // 13 characters make 14 bytes.
  EXPECT_EQ(text_of(r.payload), std::string("ACME data box") + '\0');
  r = client.read(66, 4);  // no more than asked
  // The cut also removes the terminator, so a client with a short buffer must go by the length.
  EXPECT_EQ(text_of(r.payload), "ACME");
  // A request for zero bytes still gets a reply, made up of the header alone. Without it a client
  // would wait in vain.
  r = client.read(66, 0);
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.length, 0u);
}

TEST_F(ControlTest, EepromHeaderAndImageOfEachDefaultModule) {
  connect();
  const RackConfig &cfg = rack().config();
  for (int s = 0; s < 4; ++s) {
    const SlotConfig &sc = cfg.slots[s];
    Reply h = client.read(96 + s, 16);
    ASSERT_EQ(h.status, 0) << "slot " << s;
    ASSERT_EQ(h.payload.size(), 16u);
    EXPECT_EQ(h.payload[0], sc.type);
    EXPECT_EQ(h.payload[1], sc.variant);
    // The serial starts at byte 2 and is read up to its NUL, which must therefore lie within the
    // 16 bytes of the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&h.payload[2])), sc.serial);
    const ModelInfo *m = find_model(sc.type, sc.variant);
    ASSERT_NE(m, nullptr);
    Reply img = client.read(96 + s, static_cast<int32_t>(image_size(*m)));
    ASSERT_EQ(img.payload.size(), image_size(*m));
    // The image begins with the same header, so a client may read 16 bytes first, learn the model
    // and then ask for the whole.
    EXPECT_TRUE(std::equal(h.payload.begin(), h.payload.end(), img.payload.begin()));
    // Every pair is close to the range table's, but no two channels have the same pair.
    const float steps = m->adc_bits == 18 ? 262144.0f : 65536.0f;
    // Type 85 spans are a quarter wider than its range table says, and both the scale and the
    // offset follow that gain.
    const float gain = sc.type == 85 ? 1.25f : 1.0f;
    for (int c = 0; c < m->max_channels; ++c) {
      for (int r = 0; r < m->num_ranges; ++r) {
        // Pairs are stored channel by channel with the ranges inside. On a module with 4 ranges,
        // channel 1, range 2 is pair 6 and starts at byte 16 + 48 = 64.
        const uint8_t *p = &img.payload[16 + 8 * (c * m->num_ranges + r)];
        const float scale = simtest::rd_le_float(p), offset = simtest::rd_le_float(p + 4);
        const float span = (m->ranges[r].hi - m->ranges[r].lo) * gain;
        // The nominal scale is the span divided by the number of converter steps: a range from -10
        // to 10 at 16 bits gives 20 / 65536, about 0.000305. One percent is allowed for the
        // module's own deviation.
        EXPECT_NEAR(scale, span / steps, span / steps * 0.01f) << s << "/" << c << "/" << r;
        EXPECT_NEAR(offset, m->ranges[r].lo * gain, span * 0.01f) << s << "/" << c << "/" << r;
      }
    }
    // Compares range 0 of the first two channels. A client that mixed up channels would go
    // unnoticed if their pairs were equal.
    EXPECT_NE(simtest::rd_le_float(&img.payload[16]),
              simtest::rd_le_float(&img.payload[16 + 8 * m->num_ranges]))
        << "channels 0 and 1 share a scale";
  }
}

TEST_F(ControlTest, EepromReadsOfAbsentBlankAndLongRequests) {
  RackConfig cfg = RackConfig::default_rack();
  cfg.slots[5].kind = SlotKind::blank;
  cfg.slots[6].kind = SlotKind::module;
  cfg.slots[6].type = 42;  // unknown model: a header only
  restart_rack(cfg);
  connect();
  Reply absent = client.read(96 + 4, 16);
  ASSERT_TRUE(absent.received);
  EXPECT_LT(absent.status, 0);
  EXPECT_EQ(failure_code(absent.status), kStatusNoDevice);
  EXPECT_EQ(absent.length, 0u);
  Reply blank = client.read(96 + 5, 16);
  // A blank slot answers successfully with 0xFF in each byte, unlike an absent slot, which reports
  // a failure.
  EXPECT_EQ(blank.payload, std::vector<uint8_t>(16, 0xFF));
  Reply unknown = client.read(96 + 6, 16);
  EXPECT_EQ(unknown.payload[0], 42);
  Reply huge = client.read(96, 100000);  // capped at the EEPROM's size
  EXPECT_EQ(huge.payload.size(), kEepromSize);
  // A negative length and an unknown command each get a failing status, and the connection stays
  // open for the read that ends this test.
  Reply negative = client.read(96, -1);
  EXPECT_LT(negative.status, 0);
  Reply nowhere = client.read(1234, 16);
  EXPECT_LT(nowhere.status, 0);
  // The connection still works after all of that.
  EXPECT_EQ(client.read(96, 16).payload[0], 10);
}

TEST_F(ControlTest, RegisterWritesAreLoggedAndKept) {
  connect();
  simtest::UdpReceiver sink;  // the run bit below starts a stream: keep it off port 3666
  ASSERT_EQ(client.write(0x20000 + sink.port(), {}).status, 0);
  // Removes the port change from the log, so that the two register writes below are entries 0 and
  // 1.
  rack().clear_requests();
  // The frame is one block byte followed by five 16-bit words: 1 + 5 * 2 = 11 bytes, the length
  // checked in the log.
  const std::vector<uint8_t> frame = regs(8, {0x0060, 0, 0x0004, 0x000B, 0x0002});
  Reply r = client.write(66, frame);
  ASSERT_TRUE(r.received);
  EXPECT_EQ(r.status, 0);
  Reply one = client.write(66, regs(8, {0x8060}));  // one word: only word 0 changes
  EXPECT_EQ(one.status, 0);
  std::vector<Request> log = rack().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].command, 0x10042u);
  EXPECT_EQ(log[0].length, 11);
  EXPECT_EQ(log[0].payload, frame);
  // Words travel with the high byte first, so 0x8060 appears as 0x80, 0x60.
  EXPECT_EQ(log[1].payload, (std::vector<uint8_t>{8, 0x80, 0x60}));
  std::array<uint16_t, 32> b8 = rack().register_block(8);
  EXPECT_EQ(b8[0], 0x8060);
  // The one-word write must leave the words behind it as the first frame set them.
  EXPECT_EQ(b8[2], 0x0004);
  EXPECT_EQ(b8[3], 0x000B);
  EXPECT_EQ(b8[4], 0x0002);
  // Clears the top bit of word 0 again, which ends the stream before the remaining writes.
  client.write(66, regs(8, {0x0060}));
  client.write(66, regs(9, {0, 2, 1, 1, 3, 3, 3, 3}));
  EXPECT_EQ(rack().register_block(9)[1], 2);
  // Fills a block to its limit of 32 words with a wrapping pattern: word 0 is 3, and word 31 is (3
  // + 31) % 16 = 2.
  std::vector<uint16_t> words(32);
  for (int i = 0; i < 32; ++i)
    words[i] = static_cast<uint16_t>((3 + i) % 16);
  client.write(66, regs(0, words));
  EXPECT_EQ(rack().register_block(0)[0], 3);
  EXPECT_EQ(rack().register_block(0)[31], 2);
  // Refused: block above 15, an empty frame, more than 32 words.
  EXPECT_LT(client.write(66, regs(16, {1})).status, 0);
  EXPECT_LT(client.write(66, {}).status, 0);
  EXPECT_LT(client.write(66, regs(3, std::vector<uint16_t>(33, 1))).status, 0);
  EXPECT_EQ(client.write(66, regs(3, {})).status, 0);  // block number alone
}

TEST_F(ControlTest, PortChangeMovesTheStreamToThePeer) {
  EXPECT_EQ(rack().stream_port(), 3666);
  connect();
  // The client's connect can return before the rack has registered the connection, so the stream
  // host is read after this wait.
  ASSERT_TRUE(rack().wait_for([&] { return rack().connections() == 1; }, 2000));
  EXPECT_EQ(rack().stream_host(), "127.0.0.1");
  // The port is part of the command number itself, in its low 16 bits, so the payload is empty.
  Reply r = client.write(0x20000 + 4000, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rack().stream_port(), 4000);
  std::vector<Request> log = rack().requests();
  ASSERT_FALSE(log.empty());
  // The client's write adds the write bit 0x10000, which turns 0x20000 + 4000 into 0x30000 + 4000.
  EXPECT_EQ(log.back().command, 0x30000u + 4000);
  EXPECT_EQ(log.back().length, 0);
  EXPECT_LT(client.write(0x20000, {}).status, 0);  // port 0
  // A new control connection streams to 3666 again until told otherwise.
  ControlClient second;
  ASSERT_TRUE(second.connect(address()));
  // Without this wait the port might be read too early and still show 4000 from the first
  // connection.
  EXPECT_TRUE(rack().wait_for([&] { return rack().connections() == 2; }, 2000));
  EXPECT_EQ(rack().stream_port(), 3666);
}

TEST_F(ControlTest, RackConfigurationAcceptedOnVersion3Only) {
  struct Case {
    int version;
    bool refuse;
    bool accepted;
  };
  // Version 3 appears twice, so that the refusal by fault is told apart from the refusal by
  // version. Both must report the same code.
  for (Case k :
       {Case{3, false, true}, Case{3, true, false}, Case{2, false, false}, Case{1, false, false}}) {
    RackConfig cfg = RackConfig::default_rack();
    cfg.version = k.version;
    cfg.faults.refuse_rack_config = k.refuse;
    restart_rack(cfg);
    connect();
    // The low bits form the slot mask: 0x05 is binary 101, which selects slots 0 and 2.
    Reply r = client.write(0x40000 + 0x05, {});
    ASSERT_TRUE(r.received);
    if (k.accepted) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(rack().stream_mask(), 0x05);
    } else {
      EXPECT_LT(r.status, 0) << "version " << k.version;
      EXPECT_EQ(failure_code(r.status), kStatusUnsupported);
      // A refused request leaves the mask as it was, with the four default modules on bits 0 to 3.
      EXPECT_EQ(rack().stream_mask(), 0x0F) << "all occupied slots";
    }
  }
}

// Builds one 128-byte write-back block. Its first byte can differ from the rest, so a test can
// tell where a block begins.
std::vector<uint8_t> chunk(uint8_t fill, uint8_t first) {
  std::vector<uint8_t> c(128, fill);
  c[0] = first;
  return c;
}

TEST_F(ControlTest, EepromWriteBackStoresChunksFromOffsetZero) {
  connect();
  EXPECT_EQ(client.write(0x60 + 3, chunk(0x11, 34)).status, 0);
  // A second chunk for the same slot directly after the first continues at offset 128. The chunk
  // carries no offset; the position follows from the order of requests.
  EXPECT_EQ(client.write(0x60 + 3, chunk(0x22, 0x22)).status, 0);
  std::vector<uint8_t> mem = rack().eeprom(3);
  ASSERT_EQ(mem.size(), kEepromSize);
  EXPECT_EQ(mem[0], 34);
  EXPECT_EQ(mem[127], 0x11);
  EXPECT_EQ(mem[128], 0x22);
  EXPECT_EQ(mem[255], 0x22);
  // Any other request in between: the next chunk starts a new write-back at offset 0.
  client.read(66, 64);
  EXPECT_EQ(client.write(0x60 + 3, chunk(0x33, 0x33)).status, 0);
  mem = rack().eeprom(3);
  EXPECT_EQ(mem[0], 0x33);
  // The new write-back covered bytes 0 to 127, so the second half still holds the earlier chunk.
  EXPECT_EQ(mem[128], 0x22);
  // Read back over the wire too.
  EXPECT_EQ(client.read(96 + 3, 130).payload[129], 0x22);
  EXPECT_LT(client.write(0x60 + 7, chunk(0, 0)).status, 0) << "absent slot";
}

TEST_F(ControlTest, EepromWriteBackSurvivesARestart) {
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  const std::string file =
      ::testing::TempDir() + "kvda_sim_eeprom_" + std::to_string(::getpid()) + ".txt";
  // Removes a leftover file, whose contents would otherwise be loaded by the first rack.
  std::remove(file.c_str());
  RackConfig cfg = RackConfig::default_rack();
  cfg.eeprom_file = file;
  restart_rack(cfg);
  connect();
  std::vector<uint8_t> header(128, 0xFF);
  const char serial[] = "REWRITTEN";
  header[0] = 85;
  header[1] = 1;
  // sizeof counts the terminating NUL, so 10 bytes go to positions 2 to 11 and the serial can be
  // read back as a string.
  std::copy(serial, serial + sizeof serial, header.begin() + 2);
  ASSERT_EQ(client.write(0x60 + 2, header).status, 0);
  client.close();
  // The first rack is gone before the second starts. Its configuration does not contain the new
  // serial, so the serial must come from the file.
  stop_rack();
  restart_rack(cfg);  // a new simulator process would do the same
  connect();
  Reply r = client.read(96 + 2, 16);
  ASSERT_EQ(r.payload.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.payload[2])), "REWRITTEN");
  EXPECT_EQ(client.read(96 + 0, 16).payload[0], 10) << "other slots untouched";
  std::remove(file.c_str());
}

TEST_F(ControlTest, RepliesComeInRequestOrder) {
  connect();
  // Four requests of two 32-bit words each go out in a single send, so the rack has to separate
  // them itself.
  std::vector<uint8_t> batch;
  for (uint32_t cmd : {66u, 96u, 100u, 97u}) {
    simtest::le32(&batch, cmd);
    simtest::le32(&batch, 16);
  }
  ASSERT_TRUE(client.send_raw(batch));
  Reply id = client.receive_reply(true);
  EXPECT_EQ(id.payload[0], 'R');
  EXPECT_EQ(client.receive_reply(true).payload[0], 10);
  // Command 100 is 96 + 4, an absent slot. Its failure takes its place in the sequence, and the
  // reply for slot 1 follows it.
  EXPECT_LT(client.receive_reply(true).status, 0);
  EXPECT_EQ(client.receive_reply(true).payload[0], 17);
}

TEST_F(ControlTest, NewConnectionReplacesTheOld) {
  connect();
  ControlClient second;
  ASSERT_TRUE(second.connect(address()));
  EXPECT_TRUE(client.peer_closed(2000));
  EXPECT_EQ(second.read(66, 64).status, 0);
  // The count covers connections accepted so far, so it is 2 although the first one is already
  // closed.
  EXPECT_EQ(rack().connections(), 2u);
}

TEST_F(ControlTest, GarbageNeverHurtsTheRack) {
  // The fixed seed repeats the same bytes in each run, so a failure can be reproduced.
  std::mt19937 gen(12345);
  for (int round = 0; round < 20; ++round) {
    ControlClient junk;
    ASSERT_TRUE(junk.connect(address()));
    std::vector<uint8_t> bytes(1 + gen() % 3000);
    for (uint8_t &b : bytes)
      b = static_cast<uint8_t>(gen());
    // The result is ignored on purpose, since garbage may cost the client its connection at any
    // point.
    junk.send_raw(bytes);
    uint8_t sink[4096];
    junk.recv_exact(sink, sizeof sink, 5);
  }
  // A write announcing an impossible payload is refused and ends the connection.
  ControlClient bad;
  ASSERT_TRUE(bad.connect(address()));
  // Announces 2^31 - 1 bytes and sends none, so the refusal has to come from the length alone.
  // Closing is the way out, because the start of the next request cannot be known.
  ASSERT_TRUE(bad.send_request(0x10042, 0x7FFFFFFF));
  Reply r = bad.receive_reply(false);
  ASSERT_TRUE(r.received);
  EXPECT_LT(r.status, 0);
  EXPECT_TRUE(bad.peer_closed(2000));
  connect();
  Reply id = client.read(66, 64);
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.payload[0], 'R');
}

TEST_F(ControlTest, SeveralRacksInOneProcess) {
  std::string other_address;
  std::unique_ptr<Rack> other;
  RackConfig cfg = RackConfig::default_rack();
  // A different version lets the identification show which rack answered.
  cfg.version = 2;
  other = test::start_sim_rack(cfg, &other_address);
  ASSERT_TRUE(other);
  // Clients connect by address alone, so two racks in one process are told apart by their
  // addresses.
  ASSERT_NE(other_address, address());
  ControlClient a, b;
  ASSERT_TRUE(a.connect(address()));
  ASSERT_TRUE(b.connect(other_address));
  EXPECT_EQ(text_of(a.read(66, 11).payload), "RT_RACK_v3.");
  EXPECT_EQ(text_of(b.read(66, 11).payload), "RT_RACK_v2.");
  // The top bit is clear, so the register changes without starting a stream.
  a.write(66, regs(8, {0x0123}));
  EXPECT_EQ(rack().register_block(8)[0], 0x0123);
  EXPECT_EQ(other->register_block(8)[0], 0);
}

TEST_F(ControlTest, StopIsPromptWithAConnectionAndAStream) {
  connect();
  simtest::UdpReceiver rx;
  client.write(0x20000 + rx.port(), {});
  client.write(66, regs(8, {0x8030}));
  // Stopping is measured under load, so the stream must really be sending first.
  ASSERT_TRUE(rack().wait_for([&] { return rack().counters().packets_sent > 10; }, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  rack().stop();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 1000);  // meant to be well below 100 ms; tolerant of loaded machines
  // The client sees the connection end too, so stop does not merely silence the rack.
  EXPECT_TRUE(client.peer_closed(1000));
  EXPECT_FALSE(rack().counters().running);
}

}  // namespace
}  // namespace kvda::sim

namespace kvda::sim {
namespace {

TEST_F(ControlTest, EventLogHasALinePerConnectionStartAndStop) {
  // Guards lines, which the log callback fills while the rack is running. Both are captured by
  // reference and must outlive the callback.
  std::mutex mu;
  std::vector<std::string> lines;
  rack().set_event_log([&](const std::string &line) {
    // Reading the rack from inside the log must not deadlock, even while it stops.
    (void)rack().counters();
    (void)rack().address();
    // Taken after the calls into the rack, so no rack function is entered with this lock held.
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  });
  connect();
  simtest::UdpReceiver sink;
  ASSERT_EQ(client.write(0x20000 + sink.port(), {}).status, 0);
  // 0x80C0 is the run bit 0x8000 plus 0xC0, and 0xC0 is the divisor 192 expected in the log line.
  ASSERT_EQ(client.write(66, regs(8, {0x80C0})).status, 0);
  ASSERT_TRUE(rack().wait_for([&] { return rack().counters().packets_sent > 0; }, 2000));
  ASSERT_EQ(client.write(66, regs(8, {0x00C0})).status, 0);
  // The stream has to end here, by the register write, so that the later stop finds none running
  // and the log has a single "stream stopped".
  ASSERT_TRUE(rack().wait_for([&] { return !rack().counters().running; }, 2000));
  client.close();
  rack().stop();
  // Detaches the callback before the lines are counted and before the variables it refers to go
  // out of scope.
  rack().set_event_log(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  const auto count = [&](const std::string &what) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_EQ(count("control connection from 127.0.0.1"), 1);
  EXPECT_EQ(count("stream started: version 3, divisor 192"), 1);
  EXPECT_EQ(count("stream stopped"), 1);
  EXPECT_EQ(count("stream port changed to " + std::to_string(sink.port())), 1);
}

}  // namespace
}  // namespace kvda::sim

namespace kvda::sim {
namespace {

TEST_F(ControlTest, PeerThatStopsSendingStillGetsItsReplies) {
  connect();
  // Both requests are sent before the shutdown, which closes just the client's sending side. The
  // rack meets the end of input with replies still owed, and must deliver them before it closes.
  ASSERT_TRUE(client.send_request(66, 64));
  ASSERT_TRUE(client.send_request(96, 16));
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(client.receive_reply(true).payload[0], 'R');
  EXPECT_EQ(client.receive_reply(true).payload[0], 10);
  EXPECT_TRUE(client.peer_closed(2000));
}

}  // namespace
}  // namespace kvda::sim
