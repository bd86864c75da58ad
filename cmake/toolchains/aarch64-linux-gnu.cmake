# Cross build for 64-bit ARM Linux (64-bit Raspberry Pi OS on a Raspberry Pi
# 3, 4, 5 or Zero 2 W; Debian architecture arm64) with Debian's
# aarch64-linux-gnu toolchain.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELMOR_TARGET_TRIPLE aarch64-linux-gnu)
set(KELMOR_TARGET_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
