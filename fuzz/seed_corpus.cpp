// Writes the seed inputs of the fuzz corpus: a few well-formed streams and replies in each
// target's input format, from which the fuzzer mutates. Usage: fuzz_seed_corpus <corpus dir>;
// it writes <dir>/<target>/seed-<name> and leaves every other file there alone.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/datagram_feed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace kvda::fuzz;

void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put_le16(Bytes &b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes &b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

// The set-up block: per slot (type, channel byte), ring size, flags, start index.
struct Slot {
  std::uint8_t type = 0;
  int channels = 1;
  bool bits18 = false;
  bool decimated = false;
};
Bytes setup(const std::vector<Slot> &slots, int ring_log2, std::uint8_t flags, unsigned start) {
  Bytes b;
  for (int s = 0; s < 8; ++s) {
    const Slot k = s < static_cast<int>(slots.size()) ? slots[s] : Slot{};
    b.push_back(k.type);
    b.push_back(
        static_cast<std::uint8_t>(k.channels | (k.bits18 ? 0x40 : 0) | (k.decimated ? 0x80 : 0)));
  }
  b.push_back(static_cast<std::uint8_t>(ring_log2));
  b.push_back(flags);
  put16(b, start);
  return b;
}

void add_datagram(Bytes &in, std::uint8_t control, const Bytes &d) {
  in.push_back(control);
  put16(in, static_cast<unsigned>(d.size()));
  in.insert(in.end(), d.begin(), d.end());
}

// A version-3 data packet: K carried slots, sample words from a pattern, extension words with
// the slots' low bits and the external-sync level of frames [high_from, high_to).
Bytes v3_packet(std::uint64_t seq, std::uint16_t mask, int high_from = 0, int high_to = 0) {
  Bytes b;
  for (int i = 0; i < 8; ++i) {
    b.push_back(static_cast<std::uint8_t>(seq >> (56 - 8 * i)));
  }
  put16(b, mask);
  int k = 0;
  for (int s = 0; s < 8; ++s) {
    k += (mask >> s) & 1;
  }
  for (int f = 0; f < 64; ++f) {
    for (int j = 0; j < k; ++j) {
      put16(b, (0x1000u * static_cast<unsigned>(j) + 64u * static_cast<unsigned>(seq) +
                static_cast<unsigned>(f)) &
                   0xFFFF);
    }
    const std::uint32_t x = 0x32103210u | (f >= high_from && f < high_to ? 0x8000u : 0u);
    put16(b, x & 0xFFFF);
    put16(b, x >> 16);
  }
  return b;
}

Bytes v3_status(std::uint64_t seq, std::uint16_t mask, unsigned c1) {
  Bytes b;
  for (int i = 0; i < 8; ++i) {
    b.push_back(static_cast<std::uint8_t>(seq >> (56 - 8 * i)));
  }
  put16(b, mask | 0x8000u);
  for (unsigned c = 0; c < 4; ++c) {
    put16(b, c1 + c);
  }
  return b;
}

// Version-2 frames: header (counter << 5 | channel), eight slot words, end marker.
void v2_frame(std::vector<std::uint16_t> &w, int counter, int channel, int slots = 8) {
  w.push_back(static_cast<std::uint16_t>(counter << 5 | channel));
  for (int s = 0; s < slots; ++s) {
    w.push_back(static_cast<std::uint16_t>(0x100 * s + counter));
  }
  w.push_back(0xFFFF);
}
Bytes le_words(const std::vector<std::uint16_t> &w, std::size_t from, std::size_t to) {
  Bytes b;
  for (std::size_t i = from; i < to && i < w.size(); ++i) {
    put_le16(b, w[i]);
  }
  return b;
}

// A control reply: status word, length word, payload.
void reply(Bytes &peer, std::int32_t status, const Bytes &payload) {
  put_le32(peer, static_cast<std::uint32_t>(status));
  put_le32(peer, static_cast<std::uint32_t>(payload.size()));
  peer.insert(peer.end(), payload.begin(), payload.end());
}
Bytes text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}
Bytes eeprom_header(std::uint8_t type, std::uint8_t variant, const std::string &serial) {
  Bytes h(16, 0);
  h[0] = type;
  h[1] = variant;
  for (std::size_t i = 0; i < serial.size() && i < 14; ++i) {
    h[2 + i] = static_cast<std::uint8_t>(serial[i]);
  }
  return h;
}
// Control program: op count then (kind, arg, 16-bit length) per op, then the blank header.
Bytes program(const std::vector<std::vector<unsigned>> &ops, const Bytes &blank) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(ops.size() - 1));
  for (const auto &op : ops) {
    b.push_back(static_cast<std::uint8_t>(op[0]));
    b.push_back(static_cast<std::uint8_t>(op[1]));
    put16(b, op[2]);
  }
  Bytes h = blank;
  h.resize(16, 0);
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

std::string root;
int written = 0;

void write(const std::string &target, const std::string &name, const Bytes &b) {
  const std::string dir = root + "/" + target;
  mkdir(root.c_str(), 0777);
  mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/seed-" + name;
  if (FILE *f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    ++written;
  } else {
    std::perror(path.c_str());
  }
}

void v3_seeds() {
  const std::vector<Slot> eight18(8, Slot{17, 16, true, false});
  Bytes a = setup(eight18, 12, kPending, 0);
  add_datagram(a, 0, v3_packet(0, 0xFF));
  add_datagram(a, 0, v3_packet(1, 0xFF));
  add_datagram(a, 0, v3_packet(4, 0xFF));  // a gap of two
  add_datagram(a, 0, v3_packet(3, 0xFF));  // late
  add_datagram(a, 0, v3_status(5, 0xFF, 1));
  add_datagram(a, kSyncRequest, v3_packet(5, 0xFF));
  write("v3_datagrams", "running-stream", a);

  // Decimated 16-bit slots next to an 18-bit one, external sync, a small ring that wraps.
  const std::vector<Slot> mixed = {Slot{17, 16, true, false}, Slot{10, 32, false, true}, Slot{},
                                   Slot{34, 4, false, true}};
  Bytes b = setup(mixed, 6, kPending | kLevelSeen | kFilter, 40);
  add_datagram(b, 0, v3_status(7, 0x0B, 3));
  add_datagram(b, 0, v3_packet(7, 0x0B, 10, 21));
  add_datagram(b, kForeign, v3_packet(8, 0x0B));
  add_datagram(b, kTimeOutFirst, v3_packet(8, 0x0B, 0, 64));
  write("v3_datagrams", "decimated-sync-wrap", b);

  // Pending stream: a huge sequence number and an empty mask are passed over, then a new
  // announcement in the middle of a running stream.
  Bytes c = setup(eight18, 10, kPending, 0);
  add_datagram(c, 0, v3_packet(1ull << 32, 0xFF));
  add_datagram(c, 0, v3_packet(3, 0x00));
  add_datagram(c, 0, v3_packet(3, 0x81));
  add_datagram(c, 0, v3_packet(1000000, 0x81));  // a jump beyond the ring
  add_datagram(c, kAnnounce, v3_packet(0, 0x01));
  Bytes shortp = v3_packet(1, 0x01);
  shortp.resize(100);
  add_datagram(c, 0, shortp);
  write("v3_datagrams", "pending-jumps-short", c);

  // Datagrams that arrive together and are taken in one receive, one of them foreign, with a
  // new stream announced in the middle of the batch.
  Bytes d = setup(eight18, 11, kPending | kFilter, 0);
  add_datagram(d, 0, v3_packet(0, 0xFF));
  add_datagram(d, kBatched, v3_packet(1, 0xFF));
  add_datagram(d, kBatched | kForeign, v3_packet(2, 0xFF));
  add_datagram(d, kBatched, v3_packet(3, 0xFF));
  add_datagram(d, kBatched | kAnnounce, v3_packet(0, 0x0F));
  add_datagram(d, 0, v3_packet(2, 0x0F));
  write("v3_datagrams", "batched", d);

  // Datagrams too short for their layout (none, a header, a frame and a half), one longer than
  // it, packets whose every code is 0 before a loss, a stray far ahead, two strays in a row and
  // the run of late packets that takes the rack's sequence up again.
  Bytes e = setup(std::vector<Slot>(4, Slot{10, 4, false, false}), 12, kPending, 0);
  add_datagram(e, 0, v3_packet(0, 0x0F));
  for (std::size_t cut : {0, 9, 10, 11, 700}) {
    Bytes p = v3_packet(1, 0x0F);
    p.resize(cut);
    add_datagram(e, 0, p);
  }
  Bytes longer = v3_packet(2, 0x0F);
  longer.resize(longer.size() + 6, 0xA5);
  add_datagram(e, 0, longer);
  Bytes zeros = v3_packet(3, 0x0F);
  std::fill(zeros.begin() + 10, zeros.end(), 0);
  add_datagram(e, 0, zeros);
  add_datagram(e, 0, v3_packet(5, 0x0F));
  add_datagram(e, 0, v3_packet(1ull << 40, 0x0F));
  add_datagram(e, 0, v3_packet(6, 0x0F));
  add_datagram(e, 0, v3_packet(900000, 0x0F));
  add_datagram(e, 0, v3_packet(900001, 0x0F));
  for (std::uint64_t seq = 7; seq < 17; ++seq) {
    add_datagram(e, 0, v3_packet(seq, 0x0F));
  }
  write("v3_datagrams", "short-stray-retake", e);
}

void v2_seeds() {
  const std::vector<Slot> eight(8, Slot{10, 32, false, false});
  std::vector<std::uint16_t> w = {0xFFFF, 0xFFFF};
  for (int n = 0; n < 6; ++n) {
    v2_frame(w, n, n);
  }
  v2_frame(w, 2038, 0);
  v2_frame(w, 0, 0);
  v2_frame(w, 33, 1);                           // gap of 32: a lost packet
  v2_frame(w, 40, 2);                           // gap of 6
  v2_frame(w, 41, 3, 5);                        // short frame
  w.insert(w.end(), {0xFFFF, 0xFFFF, 0xFFFF});  // surplus markers
  v2_frame(w, 42, 4, 9);                        // overlong frame
  v2_frame(w, 43, 5);
  Bytes a = setup(eight, 12, 0, 0);
  for (std::size_t i = 0; i < w.size(); i += 37) {  // frames run on across datagrams
    add_datagram(a, i == 0 ? 0 : kSyncRequest, le_words(w, i, i + 37));
  }
  write("v2_stream", "frames-gaps-short-long", a);

  // Empty slots and a pending stream that a disturbance takes up.
  std::vector<Slot> some(8, Slot{});
  some[0] = Slot{12, 8, false, false};
  some[5] = Slot{16, 4, false, false};
  std::vector<std::uint16_t> v = {0x1234, 0xFFFF, 0xFFFF};
  v2_frame(v, 0, 0);
  v2_frame(v, 1, 1);
  v2_frame(v, 7, 2);
  v2_frame(v, 8, 3);
  Bytes b = setup(some, 8, kPending, 300);
  add_datagram(b, 0, le_words(v, 0, 12));
  add_datagram(b, 0, Bytes{});  // a receive that timed out
  add_datagram(b, kAnnounce, le_words(v, 12, 60));
  add_datagram(b, 0, Bytes{0x01});  // one byte: ignored
  write("v2_stream", "pending-empty-slots", b);

  // Raw service capture over a ring that wraps often.
  Bytes c = setup(eight, 5, kService, 7);
  add_datagram(c, 0, le_words(w, 0, 40));
  Bytes odd = le_words(w, 40, 41);
  odd.push_back(0xFF);  // odd length: the last byte is no word
  add_datagram(c, 0, odd);
  add_datagram(c, 0, le_words(w, 41, 200));
  write("v2_stream", "service-capture", c);

  // The stop arrives in the middle of a stream whose frames run across datagrams; what comes
  // after it must change nothing.
  Bytes d = setup(eight, 10, 0, 0);
  for (std::size_t i = 0, n = 0; i < w.size(); i += 23, ++n) {
    add_datagram(d, n == 3 ? kQuitBefore : 0, le_words(w, i, i + 23));
  }
  write("v2_stream", "quit-mid-stream", d);

  // A timed stream at a known rate, 32 frames a datagram: a lost datagram, a repeated one, two
  // swapped, a stall of 0.8 s (20000 frames, which the counter alone tells as 1647), datagrams
  // without a time, and the first loss right after a new stream was announced.
  Bytes e = setup(eight, 12, kRateKnown, 0);
  std::vector<Bytes> dgram;
  for (int n = 0; n < 24; ++n) {
    std::vector<std::uint16_t> f =
        n == 0 ? std::vector<std::uint16_t>{0xFFFF, 0xFFFF} : std::vector<std::uint16_t>{};
    for (int i = 0; i < 32; ++i) {
      const int frame = n >= 12 ? 20000 + 32 * n + i : 32 * n + i;
      v2_frame(f, frame % 2039, frame % 32);
    }
    dgram.push_back(le_words(f, 0, f.size()));
  }
  add_datagram(e, kAnnounce, dgram[0]);
  add_datagram(e, 0, dgram[2]);  // 1 lost
  add_datagram(e, 0, dgram[2]);  // repeated
  add_datagram(e, 0, dgram[4]);  // 4 before 3
  add_datagram(e, 0, dgram[3]);
  add_datagram(e, 0, dgram[5]);
  add_datagram(e, kStallBefore, dgram[12]);
  add_datagram(e, kNoTime, dgram[14]);
  add_datagram(e, kAnnounce, dgram[15]);
  add_datagram(e, 0, dgram[17]);
  write("v2_stream", "timed-losses-stall", e);
}

void control_seeds() {
  enum { kRead, kReadAny, kWrite, kIdentify, kDiscover };
  {
    Bytes in = program({{kIdentify, 63, 0}, {kRead, 0, 16}, {kWrite, 66, 65}}, {});
    reply(in, 0, text(std::string("RT_RACK_v3. kvda") + std::string(1, '\0')));
    reply(in, 0, eeprom_header(10, 1, "A1234"));
    reply(in, 0, {});
    write("control_reply", "identify-read-write", in);
  }
  {
    // Failure codes, a reply longer than asked, a negative length and a short payload.
    Bytes in = program({{kRead, 1, 16}, {kRead, 2, 8}, {kWrite, 3, 0}, {kRead, 4, 16}}, {});
    reply(in, static_cast<std::int32_t>(0xFFFB0000u), {});
    reply(in, 0, Bytes(40, 0x5A));
    reply(in, static_cast<std::int32_t>(0x80001234u), {});
    put_le32(in, 0);
    put_le32(in, 0xFFFFFFF0u);
    write("control_reply", "codes-oversize-negative", in);
  }
  {
    // A discovery: slot 0 model 17, slot 1 blank (described by the callback as a 10a), slot 2
    // unreadable, the rest absent; then the images.
    Bytes in = program({{kDiscover, 2, 1}}, eeprom_header(10, 1, "BLANK"));
    reply(in, 0, eeprom_header(17, 0, "S17-0001"));
    reply(in, 0, Bytes(16, 0xFF));
    reply(in, static_cast<std::int32_t>(0xFFFB0000u), {});
    for (int s = 3; s < 8; ++s) {
      reply(in, static_cast<std::int32_t>(0xFFFA0000u), {});
    }
    Bytes image = eeprom_header(17, 0, "S17-0001");
    image.resize(272, 0x3F);
    reply(in, 0, image);
    write("control_reply", "discovery", in);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  v3_seeds();
  v2_seeds();
  control_seeds();
  std::printf("%d seed files written under %s\n", written, root.c_str());
  return written == 11 ? 0 : 1;
}
