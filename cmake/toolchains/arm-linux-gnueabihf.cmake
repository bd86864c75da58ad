# Cross build for 32-bit ARM hard-float Linux (Raspbian / 32-bit Raspberry Pi
# OS on a Raspberry Pi 2 or later; Debian architecture armhf) with Debian's
# arm-linux-gnueabihf toolchain.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELMOR_TARGET_TRIPLE arm-linux-gnueabihf)
set(KELMOR_TARGET_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
