/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The SC16IS752 dual UART as its driver sees it through the register file:
 * both channels' registers as NXP's SC16IS752/SC16IS762 data sheet has
 * them, the 64-byte FIFOs, a transmitter that sends one character per
 * frame time at the programmed rate and frame, a receiver with its trigger
 * level and time-out, and the interrupt line that IIR describes.
 *
 * Plain C with no kernel or libc calls: the kernel module and the host's
 * unit test compile the same file. Time is a nanosecond count that the caller
 * passes in, never read here, so a test drives the chip by the clock it
 * chooses. The caller serialises every call.
 */
#ifndef SC16IS752_MODEL_H
#define SC16IS752_MODEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SC_CHANNELS 2
#define SC_FIFO_SIZE 64

/* Register addresses (bits 6:3 of the sub-address byte). */
enum sc_register {
  SC_RHR_THR = 0x0,
  SC_IER = 0x1,
  SC_IIR_FCR = 0x2,
  SC_LCR = 0x3,
  SC_MCR = 0x4,
  SC_LSR = 0x5,
  SC_MSR = 0x6,
  SC_SPR = 0x7,
  SC_TXLVL = 0x8,
  SC_RXLVL = 0x9,
  SC_IODIR = 0xa,
  SC_IOSTATE = 0xb,
  SC_IOINTENA = 0xc,
  SC_IOCONTROL = 0xe,
  SC_EFCR = 0xf,
};

enum sc_direction { SC_TX, SC_RX };

/* One character's time on the wire, from its start bit to its last stop. */
struct sc_char {
  uint8_t byte;
  int64_t start_ns;
  int64_t end_ns;
};

struct sc_fifo {
  uint8_t data[SC_FIFO_SIZE];
  unsigned int head;
  unsigned int count;
};

/* Characters that reached the chip's RX pin and wait for the receiver. */
#define SC_WIRE_QUEUE 256
struct sc_wire_queue {
  uint8_t data[SC_WIRE_QUEUE];
  int64_t arrival_ns[SC_WIRE_QUEUE];
  unsigned int head;
  unsigned int count;
};

struct sc_channel {
  /* General register set. */
  uint8_t ier, fcr, lcr, mcr, spr, efcr;
  /* Special (LCR[7] = 1) and enhanced (LCR = 0xBF) register sets. */
  uint8_t dll, dlh, efr, xon1, xon2, xoff1, xoff2;
  uint8_t tcr, tlr;
  bool overrun;          /* LSR[1], cleared by reading LSR */
  bool thr_interrupt;    /* latched until IIR reports it or THR is written */
  struct sc_fifo tx, rx; /* the 64-byte FIFOs */
  bool sending;          /* the transmit shift register holds `on_wire` */
  struct sc_char on_wire;
  bool receiving; /* a character is arriving on the RX pin: `arriving` */
  struct sc_char arriving;
  int64_t rx_free_ns; /* the last received character's end */
  struct sc_wire_queue incoming;
  int64_t rx_quiet_since_ns; /* last character in or RHR read: time-out */
};

/*
 * What the chip's pins are wired to: `done` gets each character after its
 * last stop bit and says whether the wire carried it whole. The receiver
 * keeps a character only then. NULL: a wire that always carries.
 */
struct sc_wiring {
  bool (*done)(void *context, int channel, enum sc_direction direction,
               const struct sc_char *c);
  void *context;
};

struct sc_chip {
  struct sc_channel channel[SC_CHANNELS];
  uint8_t iodir, iostate, iointena, iocontrol;
  uint32_t xtal_hz;
  int64_t now_ns; /* the time the chip was last brought to */
  struct sc_wiring wiring;
};

void sc_chip_init(struct sc_chip *chip, uint32_t xtal_hz,
                  const struct sc_wiring *wiring);
/* Brings the chip to `now_ns`: characters sent and received, time-outs. */
void sc_chip_advance(struct sc_chip *chip, int64_t now_ns);
/* One register access at `now_ns` (the chip is advanced to it first). */
uint8_t sc_chip_read(struct sc_chip *chip, int channel, unsigned int reg,
                     int64_t now_ns);
void sc_chip_write(struct sc_chip *chip, int channel, unsigned int reg,
                   uint8_t value, int64_t now_ns);
/* A character from the far end, handed over at `now_ns`, reaches a channel's
   RX pin with its start bit at `start_ns` (or `now_ns`, if later), and after
   the characters before it: a far end that starts its answer when told. */
bool sc_chip_arrive(struct sc_chip *chip, int channel, uint8_t byte,
                    int64_t now_ns, int64_t start_ns);
/* The next time the chip changes by itself; SC_NEVER: not before an access. */
#define SC_NEVER ((int64_t)0x7fffffffffffffffLL)
int64_t sc_chip_next_event(const struct sc_chip *chip);
/* The IRQ output: true while some channel has an interrupt pending. */
bool sc_chip_irq_active(const struct sc_chip *chip);
/* One character's frame time at a channel's present rate and frame;
   0 while the divisor is 0 (the baud-rate generator stopped). */
int64_t sc_char_time_ns(const struct sc_chip *chip, int channel);

#ifdef __cplusplus
}
#endif

#endif
