// The Kermit sender against a scripted receiver: the packets it sends and
// the answers that fail the transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "toolbox/kermit/kermit.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Link {
  Bytes file;
  size_t position = 0;
  std::vector<Bytes> sent;   // one entry per packet
  size_t accept = SIZE_MAX;  // bytes the line takes of the next packet
};

size_t link_read(void* context, uint8_t* buffer, size_t length) {
  auto* link = static_cast<Link*>(context);
  size_t n = std::min(length, link->file.size() - link->position);
  std::copy_n(link->file.begin() + static_cast<long>(link->position), n, buffer);
  link->position += n;
  return n;
}

size_t link_send(void* context, const uint8_t* data, size_t length) {
  HostContext host;
  auto* link = static_cast<Link*>(context);
  link->sent.emplace_back(data, data + length);
  return std::min(length, link->accept);
}

const kermit_io_t kIo = {link_read, link_send};

uint8_t check1(const Bytes& bytes, size_t from, size_t to) {
  uint32_t s = 0;
  for (size_t i = from; i < to; i++) s += bytes[i];
  return static_cast<uint8_t>(((s + ((s & 0xC0) >> 6)) & 0x3F) + 32);
}

// A normal packet from the receiver.
Bytes packet(uint8_t seq, char type, const std::string& data) {
  Bytes p = {0x01, static_cast<uint8_t>(data.size() + 3 + 32), static_cast<uint8_t>(seq + 32),
             static_cast<uint8_t>(type)};
  for (char c : data) p.push_back(static_cast<uint8_t>(c));
  p.push_back(check1(p, 1, p.size()));
  p.push_back(0x0D);
  return p;
}

// gkermit's answer to the Send-Init: 22 bytes, long packets up to 9024.
const std::string kAck22 = "~* @-#Y1~*\"J)\x22\x20\x20\x20\x20\x20\x20\x20\x20\x20";

// The data of a received data packet, unquoted.
Bytes unquote_data(const Bytes& p) {
  Bytes out;
  size_t n = (p[4] - 32) * 95 + (p[5] - 32) - 1;
  for (size_t i = 7; i < 7 + n; i++) {
    if (p[i] == '#') {
      uint8_t c = p[++i];
      out.push_back((c & 0x7F) >= 0x3F && (c & 0x7F) <= 0x5F ? c ^ 0x40 : c);
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

class KermitTest : public CoreTest {
 protected:
  // Runs the sender over `answers`, one answer per packet it sends; the
  // result of the last feed.
  bool exchange(Link* link, const std::vector<Bytes>& answers) {
    bool ok = false;
    run_thread([&] {
      kermit_t* kermit = kermit_alloc(&kIo, link);
      kermit_start(kermit, 2);
      for (const Bytes& answer : answers) {
        ok = kermit_feed_serial_data(kermit, answer.data(), answer.size());
        if (!ok) break;
      }
      active_ = kermit_is_active(kermit);
      kermit_free(kermit);
    });
    return ok;
  }
  bool active_ = true;
};

TEST_F(KermitTest, SendInitAndFileNameAreTheProtocolsPackets) {
  Link link;
  ASSERT_TRUE(exchange(&link, {packet(0, 'Y', kAck22)}));
  ASSERT_EQ(link.sent.size(), 2u);
  const Bytes& init = link.sent[0];
  const std::string init_data(init.begin() + 4, init.end() - 2);
  EXPECT_EQ(init_data, "~\" @-#N1 \" ~~");
  EXPECT_EQ(init[2], ' ');  // sequence 0
  EXPECT_EQ(init[3], 'S');
  EXPECT_EQ(init.back(), 0x0D);
  EXPECT_EQ(init[init.size() - 2], check1(init, 1, init.size() - 2));
  const Bytes& name = link.sent[1];
  EXPECT_EQ(std::string(name.begin() + 2, name.end() - 2), "!FFIRMWA.RPS");
}

TEST_F(KermitTest, EmptyFileIsSendInitNameEofBreak) {
  Link link;
  EXPECT_TRUE(exchange(&link, {packet(0, 'Y', kAck22), packet(1, 'Y', ""), packet(2, 'Y', ""), packet(3, 'Y', "")}));
  EXPECT_FALSE(active_);
  std::string types;
  for (const Bytes& p : link.sent) types += static_cast<char>(p[3]);
  EXPECT_EQ(types, "SFZB");
}

TEST_F(KermitTest, DataIsQuotedInOneLongPacket) {
  Link link;
  link.file = {0x0D, 0x23, 0xFF, 0x41, 0x00, 0x7F, 0x80, 0x9F};
  ASSERT_TRUE(exchange(&link, {packet(0, 'Y', kAck22), packet(1, 'Y', "")}));
  const Bytes& data = link.sent.back();
  ASSERT_EQ(data[3], 'D');
  EXPECT_EQ(data[1], ' ');  // extended length
  EXPECT_EQ(data[6], check1(data, 1, 6));
  EXPECT_EQ(data[data.size() - 2], check1(data, 1, data.size() - 2));
  const std::string quoted(data.begin() + 7, data.end() - 2);
  EXPECT_EQ(quoted, std::string("#M##\xFF"
                                "A#@#?#\xC0#\xDF"));
  EXPECT_EQ(unquote_data(data), link.file);
}

TEST_F(KermitTest, SendInitAckOfThirteenOrMoreBytesIsTaken) {
  for (size_t size : {13u, 22u, 40u}) {
    Link link;
    std::string ack = kAck22.substr(0, 13) + std::string(size - 13, ' ');
    EXPECT_TRUE(exchange(&link, {packet(0, 'Y', ack)})) << size;
    EXPECT_EQ(link.sent.size(), 2u);
  }
}

// Answers that end the transfer as failed, never the system.
TEST_F(KermitTest, BadAnswersFailTheTransfer) {
  Bytes bad_check = packet(0, 'Y', kAck22);
  bad_check[bad_check.size() - 2] ^= 1;
  Bytes bad_end = packet(0, 'Y', kAck22);
  bad_end.back() = 'x';
  std::string low_maxl = kAck22;
  low_maxl[0] = 0x1F;  // below the printable range: no value
  std::string small_maxl = kAck22;
  small_maxl[0] = 32 + 12;
  std::string ext_below_two = kAck22;
  ext_below_two[11] = ' ';
  ext_below_two[12] = '!';  // 1
  std::string ext_two = kAck22;
  ext_two[11] = ' ';
  ext_two[12] = '"';  // 2: no room for a quoted byte and the check
  std::string ext_low_byte = kAck22;
  ext_low_byte[12] = 0x10;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"short ack", packet(0, 'Y', kAck22.substr(0, 12))},
      {"nak", packet(0, 'N', "")},
      {"wrong sequence", packet(1, 'Y', kAck22)},
      {"bad check", bad_check},
      {"bad end", bad_end},
      {"maxl below 32", packet(0, 'Y', low_maxl)},
      {"maxl too small for the name", packet(0, 'Y', small_maxl)},
      {"ext max below two", packet(0, 'Y', ext_below_two)},
      {"ext max below two, 13 bytes", packet(0, 'Y', ext_below_two.substr(0, 13))},
      {"ext max two", packet(0, 'Y', ext_two)},
      {"ext max zero, 13 bytes", packet(0, 'Y', kAck22.substr(0, 11) + "  ")},
      {"ext field below 32", packet(0, 'Y', ext_low_byte)},
      {"error packet", packet(0, 'E', "no")},
      {"length below 3", Bytes{0x01, 32 + 2, ' ', 'Y', ' ', 0x0D}},
      {"length above maxl", Bytes{0x01, 126 + 1}},
      {"length field below 32", Bytes{0x01, 0x05}},
  };
  for (const auto& [name, answer] : cases) {
    Link link;
    EXPECT_FALSE(exchange(&link, {answer})) << name;
    EXPECT_EQ(link.sent.size(), 1u) << name;
  }
}

TEST_F(KermitTest, ExtendedMaximumSizesTheDataPackets) {
  // A receiver of at most 201 bytes a packet (an odd maximum, as gkermit's
  // and C-Kermit's) gets packets that fit, even of bytes that all need a quote.
  std::string ack = kAck22;
  ack[11] = 32 + 2;
  ack[12] = 32 + 11;  // 201
  Link link;
  link.file.assign(1000, 0x01);
  std::vector<Bytes> answers = {packet(0, 'Y', ack)};
  for (uint8_t seq = 1; seq < 20; seq++) answers.push_back(packet(seq, 'Y', ""));
  exchange(&link, answers);
  Bytes received;
  for (const Bytes& p : link.sent) {
    if (p[3] != 'D') continue;
    const size_t lenx = (p[4] - 32) * 95 + (p[5] - 32);
    EXPECT_LE(lenx, 201u);
    Bytes d = unquote_data(p);
    received.insert(received.end(), d.begin(), d.end());
  }
  EXPECT_EQ(received, link.file);
}

TEST_F(KermitTest, EvenMaximumIsKeptWhenEveryByteNeedsAQuote) {
  // LENX counts the data and the check: with every byte quoted, half the
  // maximum read at once would go one byte over it. 9024 is what the
  // co-processor's boot loader announces; its LENX1 must stay printable.
  for (const uint32_t maximum : {9024u, 200u, 4u, 3u}) {
    SCOPED_TRACE(maximum);
    std::string ack = kAck22;
    ack[11] = static_cast<char>(32 + maximum / 95);
    ack[12] = static_cast<char>(32 + maximum % 95);
    Link link;
    link.file.assign(maximum > 100 ? 20'000 : 300, 0x00);
    link.file[7] = '#';
    link.file[8] = 0x7F;
    link.file[9] = 0x9F;
    const size_t per_packet = (maximum - 1) / 2;
    const size_t expected = (link.file.size() + per_packet - 1) / per_packet;
    // The Send-Init's, the name's, each data packet's, the end's and the break's.
    std::vector<Bytes> answers = {packet(0, 'Y', ack)};
    for (uint32_t seq = 1; seq < expected + 4; seq++) answers.push_back(packet(seq % 64, 'Y', ""));
    EXPECT_TRUE(exchange(&link, answers));
    Bytes received;
    size_t data_packets = 0;
    for (const Bytes& p : link.sent) {
      if (p[3] != 'D') continue;
      ++data_packets;
      EXPECT_LE(p[4], 126) << "LENX1 not printable";
      const size_t lenx = (p[4] - 32) * 95 + (p[5] - 32);
      EXPECT_LE(lenx, maximum);
      Bytes d = unquote_data(p);
      received.insert(received.end(), d.begin(), d.end());
    }
    EXPECT_EQ(received, link.file);
    EXPECT_EQ(data_packets, expected);
  }
}

TEST_F(KermitTest, PartlySentPacketFails) {
  Link link;
  link.accept = 5;
  EXPECT_FALSE(exchange(&link, {packet(0, 'Y', kAck22)}));
}

}  // namespace
