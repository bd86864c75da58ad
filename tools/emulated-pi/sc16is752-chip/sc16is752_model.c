// SPDX-License-Identifier: GPL-2.0
/*
 * The SC16IS752's register file and line timing (sc16is752_model.h), after
 * NXP's SC16IS752/SC16IS762 data sheet.
 */
#include "sc16is752_model.h"

// Simulates the registers, FIFOs and serial line timing of a two-channel UART chip in plain
// nanosecond arithmetic, with no clock or timer of its own. Each register access or arriving byte
// first brings the chip up to the caller's time, finishing the characters whose last stop bit has
// passed, and then acts on the state. A finished character goes to the wiring's callback, which
// says whether it came through whole, and the next one waiting is started. Interrupts are not
// stored as a line but worked out from FIFO levels, times and flags, so a caller asks again for
// the IRQ level and next event after each change.
#define LCR_DLAB 0x80
#define LCR_ENHANCED 0xbf /* the enhanced register set (EFR, XON, XOFF) */
#define EFR_ENHANCED 0x10 /* EFR[4]: IER[7:4], FCR[5:4], MCR[7:5,2] */
#define MCR_TCR_TLR 0x04
#define MCR_CLKSEL 0x80 /* divide the crystal by 4 */
#define IER_RHR 0x01
#define IER_THR 0x02
#define IER_LINE_STATUS 0x04
#define FCR_FIFO 0x01
#define FCR_RX_RESET 0x02
#define FCR_TX_RESET 0x04
#define LSR_DATA 0x01
#define LSR_OVERRUN 0x02
#define LSR_THRE 0x20
#define LSR_TEMT 0x40
#define IIR_NONE 0x01
#define IIR_LINE_STATUS 0x06
#define IIR_RX_TIMEOUT 0x0c
#define IIR_RHR 0x04
#define IIR_THR 0x02
#define IIR_FIFOS_ON 0xc0
#define EFCR_RX_DISABLE 0x02
#define EFCR_TX_DISABLE 0x04
#define IOCONTROL_RESET 0x08
#define RX_TIMEOUT_CHARS 4
#define NS_PER_S 1000000000LL

static int64_t later(int64_t a, int64_t b) { return a > b ? a : b; }

// The FIFO must not be full: the index would wrap onto the oldest byte and the count would pass
// SC_FIFO_SIZE. Both callers check first.
static void fifo_push(struct sc_fifo *f, uint8_t byte) {
  f->data[(f->head + f->count) % SC_FIFO_SIZE] = byte;
  f->count++;
}

// The FIFO must hold at least one byte; callers test the count before they pop.
static uint8_t fifo_pop(struct sc_fifo *f) {
  const uint8_t byte = f->data[f->head];
  f->head = (f->head + 1) % SC_FIFO_SIZE;
  f->count--;
  return byte;
}

/* The chip's state is too big for a kernel stack: cleared in place. */
static void clear(void *object, unsigned long size) {
  unsigned char *byte = (unsigned char *)object;
  while (size-- > 0) *byte++ = 0;
}

// Leaves both divisors 0, so nothing moves on a line until a rate is written. The clock goes back
// to 0 as well, which is why sc_chip_write puts it back after a reset by register.
void sc_chip_init(struct sc_chip *chip, uint32_t xtal_hz,
                  const struct sc_wiring *wiring) {
  /* `wiring` may be the chip's own: a reset keeps it. */
  struct sc_wiring kept = {0, 0};
  int i;
  if (wiring) kept = *wiring;
  clear(chip, sizeof(*chip));
  chip->xtal_hz = xtal_hz;
  chip->wiring = kept;
  for (i = 0; i < SC_CHANNELS; i++) {
    // 0x1d by the frame rules of sc_char_time_ns: 6 data bits, a parity bit and 2 stop bits.
    chip->channel[i].lcr = 0x1d;
    chip->channel[i].spr = 0xff;
  }
}

/* The divisor (DLL, DLH), MCR[7]'s prescaler and LCR[5:0]'s frame. */
int64_t sc_char_time_ns(const struct sc_chip *chip, int channel) {
  // Example: a 14745600 Hz crystal, divisor 96, LCR 0x03 and no prescaler give 2 * (1 + 8 + 0) + 2
  // = 20 half bits, so 20 * 16 * 96 * 10^9 / 29491200 = 1041666 ns, a 10-bit character at 9600
  // baud.
  const struct sc_channel *ch = &chip->channel[channel];
  const int64_t divisor = ch->dll | (ch->dlh << 8);
  const int64_t prescaler = (ch->mcr & MCR_CLKSEL) ? 4 : 1;
  const int data_bits = 5 + (ch->lcr & 0x03);
  const int parity_bits = (ch->lcr & 0x08) ? 1 : 0;
  /* In half bits: 1.5 stop bits for 5 data bits with LCR[2] set. */
  const int stop_halves = (ch->lcr & 0x04) ? (data_bits == 5 ? 3 : 4) : 2;
  // Counting in halves keeps 1.5 stop bits a whole number; the 2 in the divisor below takes it out
  // again.
  const int64_t halves = 2 * (1 + data_bits + parity_bits) + stop_halves;
  // 0 stands for "no rate set". Callers must test for it: the transmitter and receiver do not
  // start, and no receive time-out runs.
  if (divisor == 0 || chip->xtal_hz == 0) return 0;
  return halves * 16 * divisor * prescaler * NS_PER_S /
         (2 * (int64_t)chip->xtal_hz);
}

/* A trigger level from TLR when it is set, else from FCR. */
static unsigned int rx_trigger(const struct sc_channel *ch) {
  static const unsigned int by_fcr[] = {8, 16, 56, 60};
  if (!(ch->fcr & FCR_FIFO)) return 1;
  // TLR's high nibble counts in fours: 0x30 gives a level of 12 characters.
  if (ch->tlr >> 4) return 4 * (ch->tlr >> 4);
  return by_fcr[ch->fcr >> 6];
}

// Counted in free places, not in characters held. With the FIFOs off the level is the whole FIFO,
// so only an empty one reaches it.
static unsigned int tx_trigger_spaces(const struct sc_channel *ch) {
  static const unsigned int by_fcr[] = {8, 16, 32, 56};
  if (!(ch->fcr & FCR_FIFO)) return SC_FIFO_SIZE;
  if (ch->tlr & 0x0f) return 4 * (ch->tlr & 0x0f);
  return by_fcr[(ch->fcr >> 4) & 0x03];
}

static unsigned int tx_spaces(const struct sc_channel *ch) {
  return SC_FIFO_SIZE - ch->tx.count;
}

// True once four character times have passed since the last character taken in or the last RHR
// read, with data still waiting. At 1041666 ns a character that is 4166664 ns. It goes by
// chip->now_ns, so the chip must be advanced first.
static bool rx_timed_out(const struct sc_chip *chip, int channel) {
  const struct sc_channel *ch = &chip->channel[channel];
  const int64_t char_ns = sc_char_time_ns(chip, channel);
  return ch->rx.count > 0 && char_ns > 0 &&
         chip->now_ns >= ch->rx_quiet_since_ns + RX_TIMEOUT_CHARS * char_ns;
}

/* IIR: the pending interrupt of highest priority. */
static uint8_t interrupt_source(const struct sc_chip *chip, int channel) {
  const struct sc_channel *ch = &chip->channel[channel];
  if ((ch->ier & IER_LINE_STATUS) && ch->overrun) return IIR_LINE_STATUS;
  if ((ch->ier & IER_RHR) && rx_timed_out(chip, channel)) return IIR_RX_TIMEOUT;
  if ((ch->ier & IER_RHR) && ch->rx.count >= rx_trigger(ch)) return IIR_RHR;
  if ((ch->ier & IER_THR) && ch->thr_interrupt) return IIR_THR;
  return IIR_NONE;
}

// The two channels share one output, so the line stays active until neither has a source left. It
// is a level; a caller that needs edges must remember the last answer.
bool sc_chip_irq_active(const struct sc_chip *chip) {
  int i;
  for (i = 0; i < SC_CHANNELS; i++)
    if (interrupt_source(chip, i) != IIR_NONE) return true;
  return false;
}

static bool wire_done(struct sc_chip *chip, int channel,
                      enum sc_direction direction, const struct sc_char *c) {
  const struct sc_wiring *w = &chip->wiring;
  // With no callback, each character counts as whole.
  return w->done ? w->done(w->context, channel, direction, c) : true;
}

/* The transmitter takes the FIFO's next character into its shift register
   at `at_ns`, if it runs. The THR interrupt comes when the FIFO's spaces
   reach the trigger level. */
static void tx_start_next(struct sc_chip *chip, int channel, int64_t at_ns) {
  struct sc_channel *ch = &chip->channel[channel];
  const int64_t char_ns = sc_char_time_ns(chip, channel);
  // Taken before the pop, so the interrupt is raised only on crossing the level. With a level of 8
  // spaces in a 64-byte FIFO, going from 57 characters to 56 raises it; going from 56 to 55 does
  // not.
  const bool below_trigger = tx_spaces(ch) < tx_trigger_spaces(ch);
  if (ch->sending || ch->tx.count == 0 || (ch->efcr & EFCR_TX_DISABLE) ||
      char_ns == 0)
    return;
  ch->on_wire.byte = fifo_pop(&ch->tx);
  ch->on_wire.start_ns = at_ns;
  // The end is fixed here: a new rate or frame written while the character is on the wire applies
  // from the next one.
  ch->on_wire.end_ns = at_ns + char_ns;
  ch->sending = true;
  if (below_trigger && tx_spaces(ch) >= tx_trigger_spaces(ch))
    ch->thr_interrupt = true;
}

static void rx_start_next(struct sc_chip *chip, int channel) {
  struct sc_channel *ch = &chip->channel[channel];
  struct sc_wire_queue *q = &ch->incoming;
  const int64_t char_ns = sc_char_time_ns(chip, channel);
  if (ch->receiving || q->count == 0 || char_ns == 0) return;
  ch->arriving.byte = q->data[q->head];
  // Queued characters follow one another: two with the same arrival time start one character time
  // apart, as rx_free_ns holds the end of the one before.
  ch->arriving.start_ns = later(q->arrival_ns[q->head], ch->rx_free_ns);
  ch->arriving.end_ns = ch->arriving.start_ns + char_ns;
  q->head = (q->head + 1) % SC_WIRE_QUEUE;
  q->count--;
  ch->receiving = true;
}

static void tx_finish(struct sc_chip *chip, int channel) {
  struct sc_channel *ch = &chip->channel[channel];
  // A copy, since tx_start_next overwrites on_wire.
  const struct sc_char sent = ch->on_wire;
  ch->sending = false;
  // The callback must run before the next character is popped: wire_done in sc16is752_emu.c takes
  // an empty FIFO to mean that this was the burst's last character. The other way round, the burst
  // would seem to end one character early.
  wire_done(chip, channel, SC_TX, &sent);
  tx_start_next(chip, channel, sent.end_ns);
}

/* A character received into a full FIFO is lost and sets LSR[1]. */
static void rx_finish(struct sc_chip *chip, int channel) {
  struct sc_channel *ch = &chip->channel[channel];
  const struct sc_char got = ch->arriving;
  ch->receiving = false;
  // Set even when the character is lost or the receiver is disabled, since it took up the line all
  // the same.
  ch->rx_free_ns = got.end_ns;
  // The callback comes first in the condition, so it hears of the character even with the receiver
  // disabled.
  if (wire_done(chip, channel, SC_RX, &got) && !(ch->efcr & EFCR_RX_DISABLE)) {
    if (ch->rx.count < SC_FIFO_SIZE)
      fifo_push(&ch->rx, got.byte);
    else
      ch->overrun = true;
    ch->rx_quiet_since_ns = got.end_ns;
  }
  rx_start_next(chip, channel);
}

static void channel_advance(struct sc_chip *chip, int channel, int64_t now_ns) {
  struct sc_channel *ch = &chip->channel[channel];
  rx_start_next(chip, channel);
  // Takes this channel's ends in time order, the transmitter first on a tie. Each finish may start
  // another character that also ends by now_ns, so one late call can work through a whole burst.
  // An idle side counts as SC_NEVER.
  for (;;) {
    const int64_t tx_end = ch->sending ? ch->on_wire.end_ns : SC_NEVER;
    const int64_t rx_end = ch->receiving ? ch->arriving.end_ns : SC_NEVER;
    if (tx_end <= rx_end && tx_end <= now_ns)
      tx_finish(chip, channel);
    else if (rx_end <= now_ns)
      rx_finish(chip, channel);
    else
      break;
  }
}

void sc_chip_advance(struct sc_chip *chip, int64_t now_ns) {
  int i;
  // The chip's clock does not run backwards; an earlier time is treated as the present.
  if (now_ns < chip->now_ns) now_ns = chip->now_ns;
  // One channel is brought fully up to date before the next, so callbacks are in time order within
  // a channel but not between the two.
  for (i = 0; i < SC_CHANNELS; i++) channel_advance(chip, i, now_ns);
  chip->now_ns = now_ns;
}

int64_t sc_chip_next_event(const struct sc_chip *chip) {
  int64_t next = SC_NEVER;
  int i;
  for (i = 0; i < SC_CHANNELS; i++) {
    const struct sc_channel *ch = &chip->channel[i];
    const int64_t char_ns = sc_char_time_ns(chip, i);
    if (ch->sending && ch->on_wire.end_ns < next) next = ch->on_wire.end_ns;
    if (ch->receiving && ch->arriving.end_ns < next) next = ch->arriving.end_ns;
    // Only a time-out still to come is an event. One already passed is a pending interrupt;
    // reporting it would have the caller set its timer for the past again and again.
    if ((ch->ier & IER_RHR) && ch->rx.count > 0 && char_ns > 0 &&
        !rx_timed_out(chip, i)) {
      const int64_t timeout =
          ch->rx_quiet_since_ns + RX_TIMEOUT_CHARS * char_ns;
      if (timeout < next) next = timeout;
    }
  }
  return next;
}

bool sc_chip_arrive(struct sc_chip *chip, int channel, uint8_t byte,
                    int64_t now_ns, int64_t start_ns) {
  struct sc_wire_queue *q = &chip->channel[channel].incoming;
  // Advancing first may move a character out of the queue and so make room. If it is still full,
  // the byte is dropped and the result is false.
  sc_chip_advance(chip, now_ns);
  if (q->count == SC_WIRE_QUEUE) return false;
  q->data[(q->head + q->count) % SC_WIRE_QUEUE] = byte;
  q->arrival_ns[(q->head + q->count) % SC_WIRE_QUEUE] =
      later(start_ns, chip->now_ns);
  q->count++;
  rx_start_next(chip, channel);
  return true;
}

/* Which register an address means under the present LCR and MCR[2]. */
enum sc_target {
  T_RHR_THR,
  T_IER,
  T_IIR_FCR,
  T_LCR,
  T_MCR,
  T_LSR,
  T_MSR,
  T_SPR,
  T_TCR,
  T_TLR,
  T_DLL,
  T_DLH,
  T_EFR,
  T_XON1,
  T_XON2,
  T_XOFF1,
  T_XOFF2,
  T_OTHER /* TXLVL and above: the same under every LCR */
};

// Used by reads and writes alike, so an address cannot mean different registers to the two.
// Example: register 0 is DLL with LCR 0x83, and RHR or THR with LCR 0x03.
static enum sc_target target_of(const struct sc_channel *ch, unsigned int reg) {
  static const enum sc_target general[] = {T_RHR_THR, T_IER, T_IIR_FCR, T_LCR,
                                           T_MCR,     T_LSR, T_MSR,     T_SPR};
  static const enum sc_target enhanced[] = {T_DLL,  T_DLH,  T_EFR,   T_LCR,
                                            T_XON1, T_XON2, T_XOFF1, T_XOFF2};
  const bool tcr_tlr = (ch->mcr & MCR_TCR_TLR) && (ch->efr & EFR_ENHANCED);
  // Comes first because the tables cover only the registers below TXLVL.
  if (reg >= SC_TXLVL) return T_OTHER;
  // Must be tested before LCR_DLAB, as 0xbf has bit 7 set too. LCR keeps its place in both tables,
  // so the driver can always switch back.
  if (ch->lcr == LCR_ENHANCED) return enhanced[reg];
  if ((ch->lcr & LCR_DLAB) && reg <= SC_IER) return reg == 0 ? T_DLL : T_DLH;
  if (tcr_tlr && reg == SC_MSR) return T_TCR;
  if (tcr_tlr && reg == SC_SPR) return T_TLR;
  return general[reg];
}

static uint8_t read_lsr(struct sc_channel *ch) {
  uint8_t lsr = 0;
  if (ch->rx.count > 0) lsr |= LSR_DATA;
  if (ch->overrun) lsr |= LSR_OVERRUN;
  if (ch->tx.count == 0) lsr |= LSR_THRE;
  // THRE speaks for the FIFO alone; TEMT also waits for the character in the shift register.
  if (ch->tx.count == 0 && !ch->sending) lsr |= LSR_TEMT;
  // Reading LSR clears the overrun and with it the line status interrupt.
  ch->overrun = false;
  return lsr;
}

static uint8_t read_rhr(struct sc_chip *chip, struct sc_channel *ch) {
  // A read restarts the time-out, so bytes left in the FIFO raise it again four character times
  // later. An empty FIFO reads as 0.
  ch->rx_quiet_since_ns = chip->now_ns;
  return ch->rx.count > 0 ? fifo_pop(&ch->rx) : 0;
}

/* Reading IIR clears a THR interrupt that it reports. */
static uint8_t read_iir(struct sc_chip *chip, int channel) {
  struct sc_channel *ch = &chip->channel[channel];
  const uint8_t source = interrupt_source(chip, channel);
  // A THR interrupt hidden behind a receive source stays pending for a later read.
  if (source == IIR_THR) ch->thr_interrupt = false;
  return source | ((ch->fcr & FCR_FIFO) ? IIR_FIFOS_ON : 0);
}

/* Input pins read low (nothing drives them), outputs their latch. */
static uint8_t read_other(const struct sc_chip *chip, int channel,
                          unsigned int reg) {
  const struct sc_channel *ch = &chip->channel[channel];
  switch (reg) {
    case SC_TXLVL:
      return (uint8_t)tx_spaces(ch);
    case SC_RXLVL:
      return (uint8_t)ch->rx.count;
    case SC_IODIR:
      return chip->iodir;
    case SC_IOSTATE:
      return chip->iostate & chip->iodir;
    case SC_IOINTENA:
      return chip->iointena;
    case SC_IOCONTROL:
      return chip->iocontrol;
    case SC_EFCR:
      return ch->efcr;
    default:
      return 0;
  }
}

uint8_t sc_chip_read(struct sc_chip *chip, int channel, unsigned int reg,
                     int64_t now_ns) {
  struct sc_channel *ch = &chip->channel[channel];
  // The FIFOs, flags and time-outs must be up to date before the register is looked at. Reading
  // RHR, LSR or IIR changes state, so such a read cannot be repeated for the same answer.
  sc_chip_advance(chip, now_ns);
  switch (target_of(ch, reg & 0x0f)) {
    case T_RHR_THR:
      return read_rhr(chip, ch);
    case T_IER:
      return ch->ier;
    case T_IIR_FCR:
      return read_iir(chip, channel);
    case T_LCR:
      return ch->lcr;
    case T_MCR:
      return ch->mcr;
    case T_LSR:
      return read_lsr(ch);
    case T_MSR:
      return 0; /* no modem lines wired, no changes to report */
    case T_SPR:
      return ch->spr;
    case T_TCR:
      return ch->tcr;
    case T_TLR:
      return ch->tlr;
    case T_DLL:
      return ch->dll;
    case T_DLH:
      return ch->dlh;
    case T_EFR:
      return ch->efr;
    case T_XON1:
      return ch->xon1;
    case T_XON2:
      return ch->xon2;
    case T_XOFF1:
      return ch->xoff1;
    case T_XOFF2:
      return ch->xoff2;
    default:
      return read_other(chip, channel, reg & 0x0f);
  }
}

static void write_thr(struct sc_chip *chip, int channel, uint8_t value) {
  struct sc_channel *ch = &chip->channel[channel];
  // Cleared before the transmitter starts, which may raise it again at once: with the FIFOs off, a
  // byte written to an idle channel goes straight to the shift register and leaves the FIFO empty.
  ch->thr_interrupt = false;
  // A byte written to a full FIFO is lost without a sign.
  if (ch->tx.count < SC_FIFO_SIZE) fifo_push(&ch->tx, value);
  tx_start_next(chip, channel, chip->now_ns);
}

/* Bits 7:4 need EFR[4]. Enabling the THR interrupt with the FIFO's
   spaces at the trigger level raises it at once, as on a 16C550. */
static void write_ier(struct sc_channel *ch, uint8_t value) {
  // `kept` marks the bits a write may not change. With EFR[4] clear, writing 0xff over 0x00 gives
  // 0x0f.
  const uint8_t kept = (ch->efr & EFR_ENHANCED) ? 0x00 : 0xf0;
  const uint8_t ier = (uint8_t)((ch->ier & kept) | (value & ~kept));
  if (!(ch->ier & IER_THR) && (ier & IER_THR) &&
      tx_spaces(ch) >= tx_trigger_spaces(ch))
    ch->thr_interrupt = true;
  ch->ier = ier;
}

/* FCR[2:1] reset a FIFO and clear themselves; FCR[5:4] need EFR[4]. */
static void write_fcr(struct sc_channel *ch, uint8_t value) {
  const uint8_t kept = (ch->efr & EFR_ENHANCED) ? 0x00 : 0x30;
  if (value & FCR_RX_RESET) {
    ch->rx.count = 0;
    ch->rx.head = 0;
  }
  if (value & FCR_TX_RESET) {
    // Worked out before the count is cleared and while the old FCR still sets the level. The
    // character already in the shift register is not touched by the reset.
    const bool below_trigger = tx_spaces(ch) < tx_trigger_spaces(ch);
    ch->tx.count = 0;
    ch->tx.head = 0;
    if (below_trigger) ch->thr_interrupt = true;
  }
  ch->fcr = (uint8_t)((ch->fcr & kept) | (value & ~kept & ~0x06));
}

/* MCR[7:5] and MCR[2] need EFR[4]. */
static void write_mcr(struct sc_channel *ch, uint8_t value) {
  const uint8_t kept = (ch->efr & EFR_ENHANCED) ? 0x00 : 0xe4;
  ch->mcr = (uint8_t)((ch->mcr & kept) | (value & ~kept));
}

/* IOControl[3] resets the whole chip and reads back 0. */
static void write_other(struct sc_chip *chip, int channel, unsigned int reg,
                        uint8_t value) {
  // EFCR belongs to the channel; the other registers here are shared by both, whichever channel
  // the access names.
  switch (reg) {
    case SC_IODIR:
      chip->iodir = value;
      break;
    case SC_IOSTATE:
      chip->iostate = value;
      break;
    case SC_IOINTENA:
      chip->iointena = value;
      break;
    case SC_IOCONTROL:
      if (value & IOCONTROL_RESET)
        sc_chip_init(chip, chip->xtal_hz, &chip->wiring);
      else
        chip->iocontrol = value & 0x07;
      break;
    case SC_EFCR:
      chip->channel[channel].efcr = value;
      break;
    default:
      break; /* TXLVL and RXLVL are read-only */
  }
}

void sc_chip_write(struct sc_chip *chip, int channel, unsigned int reg,
                   uint8_t value, int64_t now_ns) {
  struct sc_channel *ch = &chip->channel[channel];
  // Kept in a local because a reset inside write_other sets chip->now_ns to 0.
  const int64_t now = later(now_ns, chip->now_ns);
  sc_chip_advance(chip, now);
  switch (target_of(ch, reg & 0x0f)) {
    case T_RHR_THR:
      write_thr(chip, channel, value);
      break;
    case T_IER:
      write_ier(ch, value);
      break;
    case T_IIR_FCR:
      write_fcr(ch, value);
      break;
    case T_LCR:
      ch->lcr = value;
      break;
    case T_MCR:
      write_mcr(ch, value);
      break;
    case T_LSR:
    case T_MSR:
      break; /* read-only */
    case T_SPR:
      ch->spr = value;
      break;
    case T_TCR:
      ch->tcr = value;
      break;
    case T_TLR:
      ch->tlr = value;
      break;
    case T_DLL:
      ch->dll = value;
      break;
    case T_DLH:
      ch->dlh = value;
      break;
    case T_EFR:
      ch->efr = value;
      break;
    case T_XON1:
      ch->xon1 = value;
      break;
    case T_XON2:
      ch->xon2 = value;
      break;
    case T_XOFF1:
      ch->xoff1 = value;
      break;
    case T_XOFF2:
      ch->xoff2 = value;
      break;
    default:
      write_other(chip, channel, reg & 0x0f, value);
      break;
  }
  /* A new rate, frame or enable may let a waiting character go. */
  tx_start_next(chip, channel, chip->now_ns);
  // Starts what queued up while the divisor was 0.
  rx_start_next(chip, channel);
  // Changes something only after a reset, where it brings the chip's clock back from 0 to the time
  // of the write.
  chip->now_ns = now;
}
