// A table with one entry per BCM pin, for both pin backends.
#pragma once

#include <array>
#include <cstddef>

namespace kelmor::standin {

// BCM numbering covers GPIO 0 to 63 on every Pi model.
template <typename Entry>
using BcmPins = std::array<Entry, 64>;

// The entry of pin, or null for a number outside BCM numbering.
template <typename Entry>
Entry *bcm_pin(BcmPins<Entry> &pins, int pin) {
  if (pin < 0 || pin >= static_cast<int>(pins.size())) {
    return nullptr;
  }
  return &pins[static_cast<std::size_t>(pin)];
}

}  // namespace kelmor::standin
