# The part of a Linux cross build that every Debian cross toolchain shares.
# The including toolchain file sets CMAKE_SYSTEM_PROCESSOR,
# KELMOR_TARGET_TRIPLE (the GNU triplet, also the folder of the target's tree
# under /usr) and KELMOR_TARGET_QEMU (the qemu-user program for the target).
# Programs built here run on this machine through qemu-user with the target's
# libraries from the cross toolchain; CTest and GoogleTest's test discovery
# start them through CMAKE_CROSSCOMPILING_EMULATOR, since no binfmt_misc
# handler is assumed.
set(CMAKE_SYSTEM_NAME Linux)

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

find_program(KELMOR_QEMU_USER ${KELMOR_TARGET_QEMU} REQUIRED)
# The target's loader reads the host's /etc/ld.so.cache, which names the
# multiarch C library where the package builds installed it (libc6:armhf,
# another release than the cross toolchain's): the toolchain's libraries go
# first, so that a loader never runs with another C library than its own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELMOR_QEMU_USER} -L ${KELMOR_TARGET_SYSROOT}
  -E LD_LIBRARY_PATH=${KELMOR_TARGET_SYSROOT}/lib)

# pkg-config, too, only sees the target's tree, so that a library installed
# for the host alone is not found (and its x86 files are not linked).
set(ENV{PKG_CONFIG_LIBDIR} ${KELMOR_TARGET_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
