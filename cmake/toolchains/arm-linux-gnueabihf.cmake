# Cross build for 32-bit ARM hard-float Linux (Raspbian on a Raspberry Pi 2 or
# later) with Debian's arm-linux-gnueabihf toolchain. Programs built here run
# on this machine through qemu-user with the target's libraries from the cross
# toolchain; CTest and GoogleTest's test discovery start them through
# CMAKE_CROSSCOMPILING_EMULATOR, since no binfmt_misc handler is assumed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KELMOR_TARGET_TRIPLE arm-linux-gnueabihf)
set(KELMOR_TARGET_SYSROOT /usr/${KELMOR_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${KELMOR_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KELMOR_TARGET_TRIPLE}-g++)

# Libraries and headers come from the target's tree only, so that the host's
# wiringPi or GoogleTest is never picked up; programs (bwrap, python3) are the
# host's.
set(CMAKE_FIND_ROOT_PATH ${KELMOR_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KELMOR_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELMOR_QEMU_ARM} -L ${KELMOR_TARGET_SYSROOT})

# pkg-config, too, only sees the target's tree, so that a library installed
# for the host alone is not found (and its x86 files are not linked).
set(ENV{PKG_CONFIG_LIBDIR} ${KELMOR_TARGET_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
