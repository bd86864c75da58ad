// The emulated SC16IS752's model (tools/emulated-pi/sc16is752-chip/) on
// known sequences of register accesses, at times the test chooses: the same
// C file runs in the emulated Pi's kernel module.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sc16is752_model.h"

namespace {

constexpr uint32_t XTAL_HZ = 14745600;
constexpr int64_t CHAR_NS = 1041666;  // 10 bits at 9600 baud
constexpr int B = 1;                  // channel B
constexpr uint8_t LSR_DATA = 0x01, LSR_OVERRUN = 0x02, LSR_THRE = 0x20,
                  LSR_TEMT = 0x40;
constexpr uint8_t IIR_NONE = 0xc1, IIR_THR = 0xc2, IIR_RHR = 0xc4,
                  IIR_TIMEOUT = 0xcc;

struct Seen {
  sc_direction direction;
  sc_char c;
};

// A chip wired to a line that records each character and drops those the
// test names.
struct Chip {
  sc_chip chip{};
  std::vector<Seen> seen;
  unsigned int drop_rx_from = ~0U;

  Chip() {
    const sc_wiring wiring = {done, this};
    sc_chip_init(&chip, XTAL_HZ, &wiring);
  }
  static bool done(void *context, int /*channel*/, sc_direction direction,
                   const sc_char *c) {
    auto *self = static_cast<Chip *>(context);
    self->seen.push_back({direction, *c});
    return direction == SC_TX || self->received() <= self->drop_rx_from;
  }
  unsigned int received() const {
    unsigned int n = 0;
    for (const Seen &s : seen) n += s.direction == SC_RX ? 1 : 0;
    return n;
  }
  uint8_t read(unsigned int reg, int64_t at) {
    return sc_chip_read(&chip, B, reg, at);
  }
  void write(unsigned int reg, uint8_t value, int64_t at = 0) {
    sc_chip_write(&chip, B, reg, value, at);
  }
  // As the driver sets 9600 8N1 and starts the port: divisor 96 under DLAB,
  // the frame, the FIFOs on, the interrupts given.
  void start(uint8_t ier) {
    write(SC_LCR, 0x80);
    write(SC_RHR_THR, 96);  // DLL
    write(SC_IER, 0);       // DLH
    write(SC_LCR, 0x03);
    write(SC_IIR_FCR, 0x07);
    write(SC_IIR_FCR, 0x01);
    write(SC_IER, ier);
  }
};

TEST(Sc16is752Model, EightBytesAt9600BaudEmptyTheTransmitterIn833ms) {
  Chip c;
  c.start(0);
  for (uint8_t byte = 1; byte <= 8; byte++) c.write(SC_RHR_THR, byte);
  EXPECT_EQ(c.read(SC_TXLVL, 0), 64 - 7);  // the first is on the wire
  // THR empties as the last byte goes to the shift register, 7 characters
  // on; TEMT comes with the last stop bit, 8.33 ms on, not before.
  EXPECT_EQ(c.read(SC_LSR, 7 * CHAR_NS - 1) & (LSR_THRE | LSR_TEMT), 0);
  EXPECT_EQ(c.read(SC_LSR, 7 * CHAR_NS) & (LSR_THRE | LSR_TEMT), LSR_THRE);
  EXPECT_EQ(c.read(SC_LSR, 8 * CHAR_NS - 1) & LSR_TEMT, 0);
  EXPECT_EQ(c.read(SC_LSR, 8 * CHAR_NS) & LSR_TEMT, LSR_TEMT);
  ASSERT_EQ(c.seen.size(), 8U);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(c.seen[i].c.byte, i + 1);
    EXPECT_EQ(c.seen[i].c.start_ns, i * CHAR_NS);
    EXPECT_EQ(c.seen[i].c.end_ns, (i + 1) * CHAR_NS);
  }
}

TEST(Sc16is752Model, TheTimerIsAskedForEachLastStopBit) {
  Chip c;
  c.start(0);
  c.write(SC_RHR_THR, 0x55, 1000);
  c.write(SC_RHR_THR, 0xaa, 2000);
  EXPECT_EQ(sc_chip_next_event(&c.chip), 1000 + CHAR_NS);
  sc_chip_advance(&c.chip, 1000 + CHAR_NS);
  EXPECT_EQ(sc_chip_next_event(&c.chip), 1000 + 2 * CHAR_NS);
  sc_chip_advance(&c.chip, 1000 + 2 * CHAR_NS);
  EXPECT_EQ(sc_chip_next_event(&c.chip), SC_NEVER);
}

struct Frame {
  uint8_t lcr;
  uint8_t mcr;
  int64_t char_ns;
};

TEST(Sc16is752Model, FrameTimeFollowsTheFrameAndThePrescaler) {
  const Frame frames[] = {
      {0x03, 0x00, 1041666},      // 8N1: 10 bits
      {0x1e, 0x00, 1145833},      // 7E2: 1+7+1+2 bits
      {0x04, 0x00, 781250},       // 5N1.5: 1+5+1.5 bits
      {0x03, 0x80, 4 * 1041666},  // the divide-by-4 prescaler
  };
  for (const Frame &f : frames) {
    Chip c;
    c.start(0);
    c.write(SC_LCR, 0xbf);
    c.write(SC_IIR_FCR, 0x10);  // EFR[4]: MCR[7] may be written
    c.write(SC_LCR, f.lcr);
    c.write(SC_MCR, f.mcr);
    EXPECT_NEAR(sc_char_time_ns(&c.chip, B), f.char_ns, 8) << int(f.lcr);
  }
}

TEST(Sc16is752Model, ThrInterruptOnEnableAndAtTheTriggerLevel) {
  Chip c;
  c.start(0);
  EXPECT_FALSE(sc_chip_irq_active(&c.chip));
  c.write(SC_IER, 0x02);  // an empty FIFO is at the trigger level
  EXPECT_TRUE(sc_chip_irq_active(&c.chip));
  EXPECT_EQ(c.read(SC_IIR_FCR, 0), IIR_THR);
  EXPECT_EQ(c.read(SC_IIR_FCR, 0), IIR_NONE);  // reading IIR cleared it
  // Full, then the spaces reach 8 (the trigger) when the 8th character
  // has moved to the shift register.
  for (int i = 0; i < 64; i++) c.write(SC_RHR_THR, 0x30);
  sc_chip_advance(&c.chip, 7 * CHAR_NS - 1);
  EXPECT_FALSE(sc_chip_irq_active(&c.chip));
  sc_chip_advance(&c.chip, 7 * CHAR_NS);
  EXPECT_EQ(c.read(SC_TXLVL, 7 * CHAR_NS), 8);
  EXPECT_EQ(c.read(SC_IIR_FCR, 7 * CHAR_NS), IIR_THR);
  c.write(SC_RHR_THR, 0x31, 7 * CHAR_NS);  // writing THR clears it too
  c.write(SC_IER, 0x00, 7 * CHAR_NS);
  c.write(SC_IER, 0x02, 7 * CHAR_NS);  // 7 spaces: below the trigger
  EXPECT_EQ(c.read(SC_IIR_FCR, 7 * CHAR_NS), IIR_NONE);
}

TEST(Sc16is752Model, ReceiverTimeOutFourCharactersAfterTheLast) {
  Chip c;
  c.start(0x01);
  for (uint8_t byte : {0x01, 0x03, 0x02})
    sc_chip_arrive(&c.chip, B, byte, 0, 0);
  // One character time each, one after the other.
  EXPECT_EQ(c.read(SC_RXLVL, 2 * CHAR_NS), 2);
  EXPECT_EQ(c.read(SC_RXLVL, 3 * CHAR_NS), 3);
  EXPECT_EQ(c.read(SC_IIR_FCR, 3 * CHAR_NS), IIR_NONE);  // below 8
  EXPECT_EQ(sc_chip_next_event(&c.chip), 7 * CHAR_NS);
  EXPECT_EQ(c.read(SC_IIR_FCR, 7 * CHAR_NS - 1), IIR_NONE);
  EXPECT_EQ(c.read(SC_IIR_FCR, 7 * CHAR_NS), IIR_TIMEOUT);
  EXPECT_TRUE(sc_chip_irq_active(&c.chip));
  EXPECT_EQ(c.read(SC_LSR, 7 * CHAR_NS) & LSR_DATA, LSR_DATA);
  for (uint8_t byte : {0x01, 0x03, 0x02})
    EXPECT_EQ(c.read(SC_RHR_THR, 7 * CHAR_NS), byte);
  EXPECT_EQ(c.read(SC_IIR_FCR, 7 * CHAR_NS), IIR_NONE);
  EXPECT_EQ(c.read(SC_LSR, 7 * CHAR_NS) & LSR_DATA, 0);
}

// An answer handed over early starts when the far end was told to start it,
// its characters one after the other; one handed over late starts at once.
TEST(Sc16is752Model, AnAnswerStartsWhenItIsDue) {
  Chip c;
  c.start(0);
  const int64_t due = 3 * CHAR_NS + 500;
  for (uint8_t byte : {0x01, 0x03}) sc_chip_arrive(&c.chip, B, byte, 1000, due);
  EXPECT_EQ(c.read(SC_RXLVL, due + CHAR_NS - 1), 0);
  EXPECT_EQ(c.read(SC_RXLVL, due + CHAR_NS), 1);
  EXPECT_EQ(c.read(SC_RXLVL, due + 2 * CHAR_NS), 2);
  sc_chip_arrive(&c.chip, B, 0x02, 9 * CHAR_NS, due);
  EXPECT_EQ(c.read(SC_RXLVL, 10 * CHAR_NS), 3);
  ASSERT_EQ(c.seen.size(), 3U);
  EXPECT_EQ(c.seen[0].c.start_ns, due);
  EXPECT_EQ(c.seen[1].c.start_ns, due + CHAR_NS);
  EXPECT_EQ(c.seen[2].c.start_ns, 9 * CHAR_NS);
}

TEST(Sc16is752Model, RhrInterruptAtTheTriggerLevelUntilReadBelowIt) {
  Chip c;
  c.start(0x01);
  for (int i = 0; i < 8; i++) sc_chip_arrive(&c.chip, B, 0x40, 0, 0);
  EXPECT_EQ(c.read(SC_IIR_FCR, 8 * CHAR_NS - 1), IIR_NONE);
  EXPECT_EQ(c.read(SC_IIR_FCR, 8 * CHAR_NS), IIR_RHR);
  c.read(SC_RHR_THR, 8 * CHAR_NS);
  EXPECT_EQ(c.read(SC_IIR_FCR, 8 * CHAR_NS), IIR_NONE);
}

TEST(Sc16is752Model, ACharacterTheWireLosesNeverReachesTheFifo) {
  Chip c;
  c.start(0);
  c.drop_rx_from = 1;  // the second and later are lost
  for (uint8_t byte : {0x11, 0x22, 0x33})
    sc_chip_arrive(&c.chip, B, byte, 0, 0);
  EXPECT_EQ(c.read(SC_RXLVL, 3 * CHAR_NS), 1);
  EXPECT_EQ(c.read(SC_RHR_THR, 3 * CHAR_NS), 0x11);
  EXPECT_EQ(c.received(), 3U);
}

TEST(Sc16is752Model, AFullReceiverOverrunsUntilLsrIsRead) {
  Chip c;
  c.start(0);
  for (int i = 0; i < 65; i++) sc_chip_arrive(&c.chip, B, 0x20, 0, 0);
  EXPECT_EQ(c.read(SC_RXLVL, 65 * CHAR_NS), 64);
  EXPECT_EQ(c.read(SC_LSR, 65 * CHAR_NS) & LSR_OVERRUN, LSR_OVERRUN);
  EXPECT_EQ(c.read(SC_LSR, 65 * CHAR_NS) & LSR_OVERRUN, 0);
}

TEST(Sc16is752Model, LcrSelectsTheRegisterSetsAndIoControlResets) {
  Chip c;
  c.start(0);
  c.write(SC_SPR, 0x5a);
  c.write(SC_LCR, 0xbf);
  c.write(SC_IIR_FCR, 0x10);  // EFR
  EXPECT_EQ(c.read(SC_IIR_FCR, 0), 0x10);
  c.write(SC_LCR, 0x83);
  EXPECT_EQ(c.read(SC_RHR_THR, 0), 96);  // DLL
  c.write(SC_LCR, 0x03);
  EXPECT_EQ(c.read(SC_SPR, 0), 0x5a);
  EXPECT_EQ(c.read(SC_IIR_FCR, 0), IIR_NONE);  // IIR again
  c.write(SC_RHR_THR, 0x01);
  c.write(SC_IOCONTROL, 0x08);
  EXPECT_EQ(c.read(SC_LCR, 0), 0x1d);
  EXPECT_EQ(c.read(SC_SPR, 0), 0xff);
  EXPECT_EQ(c.read(SC_TXLVL, 0), 64);
  EXPECT_EQ(c.read(SC_IOCONTROL, 0), 0);
  EXPECT_EQ(c.read(SC_LSR, 0), LSR_THRE | LSR_TEMT);
}

}  // namespace
