// SPDX-License-Identifier: GPL-2.0
/*
 * Test equipment for the emulated Raspberry Pi 3: an SC16IS752 (the model in
 * sc16is752_model.c) behind a virtual SPI controller or a virtual I2C
 * adapter, for the kernel's own sc16is7xx driver to drive.
 *
 * - Each register access takes the bus's wire time at its clock (bus=spi:
 *   spi_hz, the clock the driver asks for up to the controller's limit;
 *   bus=i2c: i2c_hz), so the driver's kernel thread waits as on a board;
 *   a byte written reaches the chip when its own bits have passed, a byte
 *   read leaves it when its bits begin, one after the other, as in a FIFO
 *   write or read of many bytes.
 * - The chip's IRQ output reaches the driver through an interrupt simulator
 *   (irq_sim): each time the line goes active, the driver's handler runs.
 * - Channel B's pins lead to an RS-485 transceiver whose direction is the
 *   Pi's real BCM 27 (pinctrl-bcm2835; low: transmit). A character sent
 *   while BCM 27 was high at any moment from its start bit to its last stop
 *   bit is cut; one from the far end while it was low at any moment is lost.
 *   The pin's levels come from the kernel's gpio_value trace point, with
 *   the time of each setting, so the verdict is exact however late the
 *   chip's timer fires.
 * - The bus's far end is /dev/sc16is752-wire: reading gives the characters
 *   that went out whole, a burst at a time, once the transmitter has emptied
 *   (so that the far end's framing does not depend on when the chip's timer
 *   fires); writing puts characters on the wire towards the chip, where each
 *   takes one frame time, the first no earlier than answer_after_us after
 *   the last stop bit of what channel B sent: a probe that answers after
 *   exactly that time, if its answer is in by then.
 * - Every character on a wire is a trace event, sc16is752:sc16is752_char.
 */
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/hrtimer.h>
#include <linux/i2c.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irq_sim.h>
#include <linux/irqdomain.h>
#include <linux/kfifo.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/tracepoint.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#include "sc16is752_model.h"

#define CREATE_TRACE_POINTS
#include "sc16is752_trace.h"

#define DIRECTION_PIN 27 /* BCM 27: the transceiver's direction, low: send */
#define WIRE_CHANNEL 1	 /* channel B is the RS-485 port */
#define I2C_ADDRESS 0x48 /* A1 = A0 = VDD */
#define SPI_READ 0x80
#define I2C_BITS_PER_BYTE 9 /* eight and the acknowledge */

static char *bus = "spi";
module_param(bus, charp, 0444);
MODULE_PARM_DESC(bus, "the chip's bus: spi or i2c");
static uint spi_hz = 4000000;
module_param(spi_hz, uint, 0444);
MODULE_PARM_DESC(spi_hz, "the SPI controller's highest clock (Hz)");
static uint i2c_hz = 100000;
module_param(i2c_hz, uint, 0444);
MODULE_PARM_DESC(i2c_hz, "the I2C bus clock (Hz)");
static uint answer_after_us;
module_param(answer_after_us, uint, 0444);
MODULE_PARM_DESC(answer_after_us,
		 "the far end's first start bit after channel B's last stop bit (us)");
static ulong xtal_hz = 14745600;
module_param(xtal_hz, ulong, 0444);
MODULE_PARM_DESC(xtal_hz, "the chip's crystal (Hz)");

static struct {
	spinlock_t lock; /* the chip, the IRQ line and the timer */
	struct sc_chip chip;
	bool irq_line;
	struct hrtimer timer;
	struct gpio_desc *direction;
	struct tracepoint *gpio_value;
	struct irq_domain *domain;
	int irq;
	struct device *root;
	struct spi_controller *spi;
	struct spi_device *spi_chip;
	struct i2c_adapter i2c;
	struct i2c_client *i2c_chip;
	DECLARE_KFIFO(outgoing, u8, 1024); /* channel B's characters sent */
	/* Of them, those of the burst still being sent. */
	unsigned int outgoing_sending;
	wait_queue_head_t outgoing_wait;
	s64 answer_due_ns; /* the far end's earliest start bit */
} emu;

static bool bus_is_spi(void)
{
	return strcmp(bus, "spi") == 0;
}

/* BCM 27's recent settings, newest last; `settings` counts them all. */
#define PIN_HISTORY 64
static struct {
	s64 at_ns[PIN_HISTORY];
	bool high[PIN_HISTORY];
	unsigned int settings;
	bool first_high; /* before the first setting */
} pin;

static void pin_set(void *data, unsigned int gpio, int get, int value)
{
	unsigned long flags;

	if (get || gpio != desc_to_gpio(emu.direction))
		return;
	spin_lock_irqsave(&emu.lock, flags);
	pin.at_ns[pin.settings % PIN_HISTORY] = ktime_get_ns();
	pin.high[pin.settings % PIN_HISTORY] = value != 0;
	pin.settings++;
	spin_unlock_irqrestore(&emu.lock, flags);
}

/* Whether BCM 27 stayed at `high` from `start` to `end`. */
static bool pin_steady(s64 start, s64 end, bool high)
{
	const unsigned int oldest =
		pin.settings > PIN_HISTORY ? pin.settings - PIN_HISTORY : 0;
	bool level = oldest > 0 ? pin.high[oldest % PIN_HISTORY] :
				  pin.first_high;
	unsigned int i;

	for (i = oldest; i < pin.settings; i++) {
		const unsigned int k = i % PIN_HISTORY;

		if (pin.at_ns[k] > end)
			break;
		if (pin.at_ns[k] <= start)
			level = pin.high[k];
		else if (pin.high[k] != high)
			return false;
	}
	return level == high;
}

/* The transceiver drives the bus while BCM 27 is low and listens while it
   is high; channel A leads nowhere. Called with the lock held. */
static bool wire_done(void *context, int channel, enum sc_direction direction,
		      const struct sc_char *c)
{
	const bool whole = channel != WIRE_CHANNEL ||
			   pin_steady(c->start_ns, c->end_ns,
				      direction == SC_RX);

	trace_sc16is752_char(channel, direction == SC_TX, c->byte, c->start_ns,
			     c->end_ns, whole);
	if (channel != WIRE_CHANNEL || direction != SC_TX)
		return whole;
	if (whole && kfifo_put(&emu.outgoing, c->byte))
		emu.outgoing_sending++;
	/* The FIFO is empty: the transmitter stops after this character. */
	if (emu.chip.channel[WIRE_CHANNEL].tx.count == 0) {
		emu.answer_due_ns = c->end_ns + answer_after_us * NSEC_PER_USEC;
		emu.outgoing_sending = 0;
		wake_up_interruptible(&emu.outgoing_wait);
	}
	return whole;
}

/*
 * After every change: the timer set for the chip's next event, and the
 * interrupt fired when the IRQ line has just gone active. Called with the
 * lock held; returns whether to fire (after the lock is released).
 */
static bool settle(void)
{
	const s64 next = sc_chip_next_event(&emu.chip);
	const bool active = sc_chip_irq_active(&emu.chip);
	const bool fire = active && !emu.irq_line;

	emu.irq_line = active;
	if (next == SC_NEVER)
		hrtimer_try_to_cancel(&emu.timer);
	else
		hrtimer_start(&emu.timer, ns_to_ktime(next), HRTIMER_MODE_ABS);
	return fire;
}

static void fire_if(bool fire)
{
	if (fire)
		irq_set_irqchip_state(emu.irq, IRQCHIP_STATE_PENDING, true);
}

static enum hrtimer_restart chip_event(struct hrtimer *timer)
{
	unsigned long flags;
	bool fire;

	spin_lock_irqsave(&emu.lock, flags);
	sc_chip_advance(&emu.chip, ktime_get_ns());
	fire = settle();
	spin_unlock_irqrestore(&emu.lock, flags);
	fire_if(fire);
	return HRTIMER_NORESTART;
}

/*
 * One access to a register now: the sub-address byte names the register
 * (bits 6:3) and the channel (bits 2:1); a FIFO register takes or gives a
 * byte per access, as the chip does on both buses. Returns what a read gives.
 */
static u8 chip_access(u8 subaddress, bool read, u8 value)
{
	const unsigned int reg = (subaddress >> 3) & 0x0f;
	const int channel = (subaddress >> 1) & 0x03;
	unsigned long flags;
	bool fire;

	if (channel >= SC_CHANNELS) /* the chip does not answer */
		return 0xff;
	spin_lock_irqsave(&emu.lock, flags);
	if (read)
		value = sc_chip_read(&emu.chip, channel, reg, ktime_get_ns());
	else
		sc_chip_write(&emu.chip, channel, reg, value, ktime_get_ns());
	fire = settle();
	spin_unlock_irqrestore(&emu.lock, flags);
	fire_if(fire);
	return value;
}

/*
 * The wire time of `bits` at `hz`: the caller's thread waits it out, busy,
 * as a real controller's caller waits for its completion. Not asleep: on the
 * emulated Pi a timer's wake-up comes milliseconds late, where a real Pi's
 * takes tens of microseconds, and the bus, not QEMU, is what is modelled.
 */
static void bus_wait(unsigned int bits, u32 hz)
{
	const u64 until = ktime_get_ns() +
			  div_u64((u64)bits * NSEC_PER_SEC, hz ? hz : 1);

	while (ktime_get_ns() < until)
		cpu_relax();
}

/* The data bytes of a read, `bits` each at `hz`: each leaves the chip as
   its first bit goes out. */
static void bus_read(u8 subaddress, u8 *data, unsigned int len,
		     unsigned int bits, u32 hz)
{
	unsigned int i;

	for (i = 0; i < len; i++) {
		data[i] = chip_access(subaddress, true, 0);
		bus_wait(bits, hz);
	}
}

/* The data bytes of a write: each reaches the chip once its last bit is in. */
static void bus_write(u8 subaddress, const u8 *data, unsigned int len,
		      unsigned int bits, u32 hz)
{
	unsigned int i;

	for (i = 0; i < len; i++) {
		bus_wait(bits, hz);
		chip_access(subaddress, false, data[i]);
	}
}

/*
 * SPI: the first byte is the command (bit 7: read); a write's data follows
 * in the same transfer, a read's in the next one.
 */
static int emu_spi_transfer(struct spi_controller *ctlr, struct spi_message *msg)
{
	struct spi_transfer *t;
	bool have_command = false;
	u8 command = 0;

	list_for_each_entry(t, &msg->transfers, transfer_list) {
		const u8 *tx = t->tx_buf;
		u8 *rx = t->rx_buf;
		unsigned int skip = 0;

		if (!have_command && t->len > 0 && tx) {
			command = tx[0];
			have_command = true;
			skip = 1;
			if (rx)
				rx[0] = 0;
			bus_wait(8, t->speed_hz);
		}
		if (have_command && (command & SPI_READ) && rx)
			bus_read(command, rx + skip, t->len - skip, 8,
				 t->speed_hz);
		else if (have_command && tx)
			bus_write(command, tx + skip, t->len - skip, 8,
				  t->speed_hz);
		else
			bus_wait(8 * (t->len - skip), t->speed_hz);
		msg->actual_length += t->len;
	}
	msg->status = 0;
	spi_finalize_current_message(ctlr);
	return 0;
}

/*
 * I2C: a write message is the sub-address and the data to write; a read
 * message reads from the last sub-address. Each message takes a start
 * condition, its bytes (the address byte included) and a stop condition of
 * wire time.
 */
static int emu_i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs,
			int num)
{
	u8 subaddress = 0;
	int i;

	for (i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];

		if (m->addr != I2C_ADDRESS)
			return -ENXIO;
		bus_wait(1 + I2C_BITS_PER_BYTE, i2c_hz);
		if (m->flags & I2C_M_RD) {
			bus_read(subaddress, m->buf, m->len, I2C_BITS_PER_BYTE,
				 i2c_hz);
		} else if (m->len > 0) {
			bus_wait(I2C_BITS_PER_BYTE, i2c_hz);
			subaddress = m->buf[0];
			bus_write(subaddress, m->buf + 1, m->len - 1,
				  I2C_BITS_PER_BYTE, i2c_hz);
		}
		bus_wait(1, i2c_hz);
	}
	return num;
}

static u32 i2c_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C;
}

static const struct i2c_algorithm i2c_algorithm = {
	.master_xfer = emu_i2c_transfer,
	.functionality = i2c_functionality,
};

/* The characters of the bursts that ended, ready for the far end. */
static unsigned int outgoing_ready(void)
{
	unsigned long flags;
	unsigned int ready;

	spin_lock_irqsave(&emu.lock, flags);
	ready = kfifo_len(&emu.outgoing) - emu.outgoing_sending;
	spin_unlock_irqrestore(&emu.lock, flags);
	return ready;
}

static ssize_t wire_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	unsigned int ready;
	unsigned int copied;
	int ret;

	ret = wait_event_interruptible(emu.outgoing_wait,
				       (ready = outgoing_ready()) > 0);
	if (ret)
		return ret;
	ret = kfifo_to_user(&emu.outgoing, buf, min_t(size_t, count, ready),
			    &copied);
	return ret ? ret : copied;
}

/* Characters from the far end: the first starts now or when the answer is
   due, and the receiver takes them one frame time after the other. */
static ssize_t wire_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	u8 data[64];
	const size_t n = min(count, sizeof(data));
	unsigned long flags;
	size_t i;
	bool fire;

	if (copy_from_user(data, buf, n))
		return -EFAULT;
	spin_lock_irqsave(&emu.lock, flags);
	for (i = 0; i < n; i++)
		sc_chip_arrive(&emu.chip, WIRE_CHANNEL, data[i], ktime_get_ns(),
			       emu.answer_due_ns);
	fire = settle();
	spin_unlock_irqrestore(&emu.lock, flags);
	fire_if(fire);
	return n;
}

static const struct file_operations wire_fops = {
	.owner = THIS_MODULE,
	.read = wire_read,
	.write = wire_write,
	.llseek = noop_llseek,
};

static struct miscdevice wire_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "sc16is752-wire",
	.fops = &wire_fops,
};

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 7, 0)
/* Since 6.7 a GPIO chip is found through its device. */
static struct gpio_desc *direction_pin(void)
{
	struct gpio_device *gdev = gpio_device_find_by_label("pinctrl-bcm2835");
	struct gpio_desc *desc;

	if (!gdev)
		return NULL;
	desc = gpio_device_get_desc(gdev, DIRECTION_PIN);
	gpio_device_put(gdev); /* the SoC's pin controller stays */
	return IS_ERR(desc) ? NULL : desc;
}
#else
static int match_label(struct gpio_chip *chip, void *label)
{
	return strcmp(chip->label, label) == 0;
}

static struct gpio_desc *direction_pin(void)
{
	struct gpio_chip *chip = gpiochip_find("pinctrl-bcm2835", match_label);

	return chip ? gpio_to_desc(chip->base + DIRECTION_PIN) : NULL;
}
#endif

static void match_gpio_value(struct tracepoint *tp, void *found)
{
	if (strcmp(tp->name, "gpio_value") == 0)
		*(struct tracepoint **)found = tp;
}

/* BCM 27 on the Pi's own GPIO chip, and its settings from now on. */
static int follow_direction_pin(void)
{
	emu.direction = direction_pin();
	for_each_kernel_tracepoint(match_gpio_value, &emu.gpio_value);
	if (!emu.direction || !emu.gpio_value)
		return -ENODEV;
	pin.first_high = gpiod_get_raw_value(emu.direction) != 0;
	return tracepoint_probe_register(emu.gpio_value, (void *)pin_set, NULL);
}

static void unfollow_direction_pin(void)
{
	tracepoint_probe_unregister(emu.gpio_value, (void *)pin_set, NULL);
	tracepoint_synchronize_unregister();
}

static int add_spi_chip(void)
{
	struct spi_board_info info = {
		.modalias = "sc16is752",
		.max_speed_hz = spi_hz,
		.mode = SPI_MODE_0,
		.irq = emu.irq,
		.platform_data = &xtal_hz,
	};
	int ret;

	emu.spi = spi_alloc_master(emu.root, 0);
	if (!emu.spi)
		return -ENOMEM;
	emu.spi->bus_num = -1;
	emu.spi->num_chipselect = 1;
	emu.spi->max_speed_hz = spi_hz;
	emu.spi->bits_per_word_mask = SPI_BPW_MASK(8);
	emu.spi->transfer_one_message = emu_spi_transfer;
	ret = spi_register_controller(emu.spi);
	if (ret) {
		spi_controller_put(emu.spi);
		return ret;
	}
	emu.spi_chip = spi_new_device(emu.spi, &info);
	if (!emu.spi_chip) {
		spi_unregister_controller(emu.spi);
		return -ENODEV;
	}
	return 0;
}

static int add_i2c_chip(void)
{
	struct i2c_board_info info = {
		I2C_BOARD_INFO("sc16is752", I2C_ADDRESS),
		.irq = emu.irq,
		.platform_data = &xtal_hz,
	};
	int ret;

	emu.i2c.owner = THIS_MODULE;
	emu.i2c.algo = &i2c_algorithm;
	emu.i2c.dev.parent = emu.root;
	strscpy(emu.i2c.name, "sc16is752-emu", sizeof(emu.i2c.name));
	ret = i2c_add_adapter(&emu.i2c);
	if (ret)
		return ret;
	emu.i2c_chip = i2c_new_client_device(&emu.i2c, &info);
	if (IS_ERR(emu.i2c_chip)) {
		i2c_del_adapter(&emu.i2c);
		return PTR_ERR(emu.i2c_chip);
	}
	return 0;
}

static void remove_chip(void)
{
	if (bus_is_spi()) {
		spi_unregister_device(emu.spi_chip);
		spi_unregister_controller(emu.spi);
	} else {
		i2c_unregister_device(emu.i2c_chip);
		i2c_del_adapter(&emu.i2c);
	}
}

static int __init emu_init(void)
{
	const struct sc_wiring wiring = {
		.done = wire_done,
	};
	int ret;

	if (!bus_is_spi() && strcmp(bus, "i2c") != 0)
		return -EINVAL;
	spin_lock_init(&emu.lock);
	INIT_KFIFO(emu.outgoing);
	init_waitqueue_head(&emu.outgoing_wait);
	sc_chip_init(&emu.chip, xtal_hz, &wiring);
	hrtimer_init(&emu.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	emu.timer.function = chip_event;
	ret = follow_direction_pin();
	if (ret)
		return ret;

	emu.domain = irq_domain_create_sim(NULL, 1);
	if (IS_ERR(emu.domain)) {
		ret = PTR_ERR(emu.domain);
		goto out_pin;
	}
	emu.irq = irq_create_mapping(emu.domain, 0);
	if (!emu.irq) {
		ret = -ENXIO;
		goto out_domain;
	}
	emu.root = root_device_register("sc16is752-emu");
	if (IS_ERR(emu.root)) {
		ret = PTR_ERR(emu.root);
		goto out_mapping;
	}
	ret = misc_register(&wire_device);
	if (ret)
		goto out_root;
	ret = bus_is_spi() ? add_spi_chip() : add_i2c_chip();
	if (ret)
		goto out_misc;
	return 0;

out_misc:
	misc_deregister(&wire_device);
out_root:
	root_device_unregister(emu.root);
out_mapping:
	irq_dispose_mapping(emu.irq);
out_domain:
	irq_domain_remove_sim(emu.domain);
out_pin:
	unfollow_direction_pin();
	return ret;
}

static void __exit emu_exit(void)
{
	remove_chip();
	misc_deregister(&wire_device);
	root_device_unregister(emu.root);
	hrtimer_cancel(&emu.timer);
	irq_dispose_mapping(emu.irq);
	irq_domain_remove_sim(emu.domain);
	unfollow_direction_pin();
}

module_init(emu_init);
module_exit(emu_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("An emulated SC16IS752 on a virtual SPI or I2C bus");
