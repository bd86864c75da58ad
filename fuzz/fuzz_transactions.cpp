// The answer side of the three probe transactions under arbitrary bus bytes.
// Each request the transaction sends is answered with the next chunk of the
// input; after at most MAX_GARBLED chunks a healthy probe answers. Checked on
// every input: the transaction ends at the first exchange whose answer fills
// its fixed-length window with a CRC-valid answer to its request (its
// function code, a read's byte count 2, its unit unless the request went to
// unit 0xFF, an address of at most 0xFF for the address query), returns that
// window's value, sends the same request each time after discarding stale
// input, reads no further than the first time-out, retries exactly as its
// rule says (pause, message or neither), and after any time-out listens for
// late answers before it returns. The temperature read ends without a
// reading at its minute's report instead: six read time-outs on the fake's
// clock.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KELMOR.h"
#include "fake_device.h"
#include "fuzz_support.h"
#include "modbus_crc.h"

namespace {

using kelmor::fake::bus;
using kelmor::fake::Bytes;
using kelmor::fake::hex;
using kelmor::fuzz::fail;

constexpr size_t MAX_GARBLED = 6;

// The bitwise CRC, independent of the product's tables, low-order byte first
// as Modbus RTU puts it on the wire.
Bytes framed(Bytes frame) {
  kelmor::append_crc(frame);
  return frame;
}

constexpr uint8_t ANY_UNIT = 0xFF;
constexpr uint8_t READ_HOLDING = 0x03;
constexpr uint8_t ADDRESS_REGISTER = 0x0F;
constexpr size_t TIME_OUTS_IN_A_MINUTE = 6;

// An answer shorter than the window ends in a read time-out and never counts;
// one to another unit or function never does either, nor an address above
// 0xFF.
bool valid_answer(const Bytes &request, const Bytes &answer, size_t len) {
  if (answer.size() < len ||
      !kelmor::crc_matches(Bytes(answer.begin(), answer.begin() + len))) {
    return false;
  }
  const bool unit_ok = request[0] == ANY_UNIT || answer[0] == request[0];
  const bool count_ok = request[1] != READ_HOLDING || answer[2] == 2;
  const bool address_ok = request[1] != READ_HOLDING ||
                          request[3] != ADDRESS_REGISTER || answer[3] == 0;
  return unit_ok && answer[1] == request[1] && count_ok && address_ok;
}

bool timed_out(const Bytes &answer, size_t len) { return answer.size() < len; }

struct Transaction {
  const char *name;
  Bytes request;
  size_t answer_len;
  // Runs the transaction and gives its result as a number.
  std::function<double()> run;
  // The result the transaction must take from a valid window.
  std::function<double(const Bytes &)> expected;
  bool pauses;    // DEV_Delay_ms(1000) before each retry
  bool messages;  // "set addr error" before each retry
  bool gives_up;  // ends without a reading after a minute
  Bytes healthy_answer;
};

double temperature(const Bytes &w) {
  return kelmor::test::probe_degrees(static_cast<uint16_t>(w[3] << 8 | w[4]));
}

Transaction transaction(uint8_t which, uint8_t addr, uint8_t next) {
  switch (which % 3) {
    case 0:
      return {"KELMOR_get_addr",
              framed({0xFF, 0x03, 0x00, 0x0F, 0x00, 0x01}),
              7,
              [] { return KELMOR_get_addr(); },
              [](const Bytes &w) { return w[4]; },
              true,
              false,
              false,
              framed({addr, 0x03, 0x02, 0x00, addr})};
    case 1:
      return {"KELMOR_get_temp",
              framed({addr, 0x03, 0x00, 0x00, 0x00, 0x01}),
              7,
              [addr] { return KELMOR_get_temp(addr); },
              temperature,
              false,
              false,
              true,
              framed({addr, 0x03, 0x02, next, addr})};
    default:
      return {"KELMOR_set_addr",
              framed({addr, 0x06, 0x00, 0x0F, 0x00, next}),
              8,
              [addr, next] { return KELMOR_set_addr(addr, next); },
              [](const Bytes &w) { return w[5]; },
              true,
              true,
              false,
              framed({addr, 0x06, 0x00, 0x0F, 0x00, next})};
  }
}

// Splits the input into chunks, each a length byte and that many bytes.
std::vector<Bytes> chunks(const uint8_t *data, size_t size, size_t most) {
  std::vector<Bytes> out;
  while (size > 0 && out.size() < most) {
    const size_t len = std::min<size_t>(data[0], size - 1);
    out.emplace_back(data + 1, data + 1 + len);
    data += 1 + len;
    size -= 1 + len;
  }
  return out;
}

// The reads of one exchange: the whole window, or every byte that came and
// the read that timed out.
size_t reads_of(const Bytes &answer, size_t len) {
  return std::min(len, answer.size() + 1);
}

std::vector<std::string> expected_trace(const Transaction &t,
                                        const std::vector<Bytes> &answers) {
  std::vector<std::string> trace;
  for (size_t i = 0; i < answers.size(); i++) {
    if (i > 0 && t.pauses) {
      trace.emplace_back("delay 1000");
    }
    const std::vector<std::string> exchange = kelmor::fake::exchange_trace(
        t.request, reads_of(answers[i], t.answer_len));
    trace.insert(trace.end(), exchange.begin(), exchange.end());
  }
  if (std::any_of(answers.begin(), answers.end(), [&t](const Bytes &answer) {
        return timed_out(answer, t.answer_len);
      })) {
    const std::vector<std::string> drain = kelmor::fake::quiet_drain_trace();
    trace.insert(trace.end(), drain.begin(), drain.end());
  }
  return trace;
}

// The exchange that ends the transaction: the first valid answer's, or for
// one that gives up, the minute's last time-out if that comes first.
size_t last_exchange(const Transaction &t, const std::vector<Bytes> &parts,
                     bool *gave_up) {
  size_t time_outs = 0;
  for (size_t i = 0;; i++) {
    if (valid_answer(t.request, parts[i], t.answer_len)) {
      *gave_up = false;
      return i;
    }
    time_outs += timed_out(parts[i], t.answer_len) ? 1 : 0;
    if (t.gives_up && time_outs == TIME_OUTS_IN_A_MINUTE) {
      *gave_up = true;
      return i;
    }
  }
}

std::string repeated(const std::string &line, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; i++) {
    text += line;
  }
  return text;
}

kelmor::fuzz::StreamCapture &console() {
  static kelmor::fuzz::StreamCapture capture(STDOUT_FILENO);
  return capture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return -1;
  }
  const Transaction t = transaction(data[0], data[1], data[2]);
  // The first chunk is stale input already waiting when the transaction
  // starts; the others answer one request each.
  std::vector<Bytes> parts = chunks(data + 3, size - 3, MAX_GARBLED + 1);
  kelmor::fake::reset();
  if (!parts.empty()) {
    bus().input.assign(parts.front().begin(), parts.front().end());
    parts.erase(parts.begin());
  }
  parts.push_back(t.healthy_answer);
  bus().answers.assign(parts.begin(), parts.end());

  bool gave_up = false;
  const size_t taken = last_exchange(t, parts, &gave_up);
  console().begin();
  double result = 0;
  try {
    result = t.run();
  } catch (const kelmor::fake::NoMoreAnswers &) {
    console().end();
    fail(std::string(t.name) + " did not take the healthy answer after " +
         std::to_string(parts.size() - 1) + " garbled ones");
  }
  const std::string printed = console().end();

  if (gave_up) {
    if (!std::isnan(result)) {
      fail(std::string(t.name) + " returned " + std::to_string(result) +
           " after a minute without a valid answer");
    }
  } else {
    const Bytes valid(parts[taken].begin(),
                      parts[taken].begin() + static_cast<long>(t.answer_len));
    if (result != t.expected(valid)) {
      fail(std::string(t.name) + " returned " + std::to_string(result) +
           " instead of the value in the valid answer " + hex(valid));
    }
  }
  const std::vector<Bytes> answered(
      parts.begin(), parts.begin() + static_cast<long>(taken) + 1);
  if (bus().trace != expected_trace(t, answered)) {
    std::string got;
    for (const auto &entry : bus().trace) {
      got += entry + "; ";
    }
    fail(std::string(t.name) + " did not send, wait and read as expected for " +
         std::to_string(taken + 1) + " exchanges: " + got);
  }
  const std::string messages =
      t.messages ? repeated("set addr error\r\n", taken) : "";
  if (printed != messages) {
    fail(std::string(t.name) + " printed \"" + kelmor::fuzz::escaped(printed) +
         "\"");
  }
  return 0;
}
