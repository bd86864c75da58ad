# What only some tests and the benchmark need beyond CMake, a compiler and
# GoogleTest. Each piece that is missing is named once in the configure
# output together with the tests it leaves out (not built) and those it
# skips (built, and reported skipped with the reason when run); nothing here
# fails the configure.

# kelmor_missing(WHAT [LEFT_OUT TESTS] [SKIPPED TESTS])
function(kelmor_missing what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LEFT_OUT;SKIPPED" "")
  set(text "Not found: ${what}")
  if(arg_LEFT_OUT)
    string(APPEND text "; left out: ${arg_LEFT_OUT}")
  endif()
  if(arg_SKIPPED)
    string(APPEND text "; skipped: ${arg_SKIPPED}")
  endif()
  message(STATUS "${text}")
endfunction()

# libmodbus, a second, independent Modbus master: found by its header and
# library, so that no pkg-config is needed (a cross build looks in the
# target's tree only).
find_path(KELMOR_LIBMODBUS_INCLUDE_DIR modbus.h PATH_SUFFIXES modbus)
find_library(KELMOR_LIBMODBUS_LIBRARY modbus)
if(KELMOR_LIBMODBUS_INCLUDE_DIR AND KELMOR_LIBMODBUS_LIBRARY)
  add_library(Kelmor::libmodbus UNKNOWN IMPORTED)
  set_target_properties(Kelmor::libmodbus PROPERTIES
    IMPORTED_LOCATION ${KELMOR_LIBMODBUS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${KELMOR_LIBMODBUS_INCLUDE_DIR})
else()
  kelmor_missing("libmodbus (libmodbus-dev)" LEFT_OUT
    "test_sim_libmodbus (the simulator served to a libmodbus master), the benchmark")
endif()

# bubblewrap makes the board sandbox that every test of the installed
# program runs it in, and the package tests run the maintainer scripts in.
find_program(KELMOR_BWRAP bwrap)
if(KELMOR_BWRAP)
  set(KELMOR_HAVE_SANDBOX TRUE)
else()
  set(KELMOR_HAVE_SANDBOX FALSE)
  kelmor_missing("bubblewrap (bwrap)"
    LEFT_OUT "the tests of the installed program in the board sandbox: test_e2e, test_under_systemd, test_start_failures, test_soak, test_pymodbus_probe, test_service_stop, test_demo, test_pi, test_install; the benchmark"
    SKIPPED "package.armhf.maintainer_scripts, package.arm64.maintainer_scripts")
endif()

# pymodbus, run by the system's python3, serves as an independent probe on a
# pty pair that socat makes.
find_program(KELMOR_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KELMOR_SOCAT socat)
set(KELMOR_HAVE_PYMODBUS FALSE)
if(KELMOR_PYTHON3 AND KELMOR_SOCAT)
  # The probe script imports all it needs, whichever pymodbus it finds.
  execute_process(COMMAND ${KELMOR_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/interop/pymodbus_probe.py --help
    RESULT_VARIABLE pymodbus_result OUTPUT_QUIET ERROR_QUIET)
  if(pymodbus_result EQUAL 0)
    set(KELMOR_HAVE_PYMODBUS TRUE)
  endif()
endif()
if(NOT KELMOR_HAVE_PYMODBUS)
  kelmor_missing("pymodbus with serial support for /usr/bin/python3 (python3-pymodbus, python3-serial-asyncio), or socat"
    LEFT_OUT "test_pymodbus_probe (the poller against pymodbus playing the probe)")
endif()

# strace shows the program's writes to the serial port.
find_program(KELMOR_STRACE strace)
if(NOT KELMOR_STRACE AND KELMOR_HAVE_SANDBOX)
  kelmor_missing("strace" SKIPPED
    "Frames.EachRequestIsOneWriteOfEightBytesAndThePinFollowsItsWireTime (each request one write)")
endif()

# Prometheus' own linter of the metrics text, at the path of Debian's package.
if(NOT EXISTS /usr/bin/promtool)
  kelmor_missing("/usr/bin/promtool (prometheus)" SKIPPED
    "Metrics/MetricsFormat.* (the metrics text checked by promtool check metrics)")
endif()

# The unit's checks beyond its keys, and its sandbox's exposure.
find_program(KELMOR_SYSTEMD_ANALYZE systemd-analyze)
if(NOT KELMOR_SYSTEMD_ANALYZE)
  kelmor_missing("systemd-analyze (systemd)" SKIPPED
    "platform.systemd_unit (its keys are still checked)")
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # The cross configure that must find a wiringPi staged for the target, and
  # the run path of a program built against a system wiringPi.
  find_program(KELMOR_ARMHF_CXX arm-linux-gnueabihf-g++)
  if(NOT KELMOR_ARMHF_CXX)
    kelmor_missing("arm-linux-gnueabihf-g++ (g++-arm-linux-gnueabihf)" SKIPPED
      "platform.find_system_wiringpi (the cross configure finding a staged wiringPi)")
  endif()
  find_program(KELMOR_READELF readelf)
  if(NOT KELMOR_READELF)
    kelmor_missing("readelf (binutils)" SKIPPED
      "platform.runpath_system_wiringpi (the program's run path)")
  endif()
endif()

# qemu-system-arm boots the emulated Raspberry Pi of the pi tests, which also
# use the simulator and the stage of the sandbox tests, and run the 32-bit
# ARM build.
find_program(KELMOR_QEMU_SYSTEM_ARM qemu-system-arm)
if(NOT KELMOR_QEMU_SYSTEM_ARM)
  kelmor_missing("qemu-system-arm" LEFT_OUT "test_pi (kelmor-poll on the emulated Raspberry Pi)")
elseif(NOT CMAKE_CROSSCOMPILING)
  set(arm_build ${PROJECT_SOURCE_DIR}/build-arm)
  if(DEFINED ENV{KELMOR_ARM_BUILD_DIR})
    set(arm_build $ENV{KELMOR_ARM_BUILD_DIR})
  endif()
  if(NOT EXISTS ${arm_build}/app/kelmor-poll)
    kelmor_missing("the 32-bit ARM build in ${arm_build} (tools/test-arm.sh arm makes it)" SKIPPED
      "pi.emulated_pi, until it is there")
  endif()
endif()

# qemu-system-aarch64 boots the emulated Raspberry Pi 3 with a Debian system,
# where the install tests put the packages under apt and systemd and the
# SC16IS752 runs use the 64-bit ARM build; its systems are built as root with
# mmdebstrap.
find_program(KELMOR_QEMU_SYSTEM_AARCH64 qemu-system-aarch64)
if(NOT KELMOR_QEMU_SYSTEM_AARCH64)
  kelmor_missing("qemu-system-aarch64" LEFT_OUT
    "test_install (the packages under systemd on the emulated Pi 3), sc16is752.spi, sc16is752.i2c, sc16is752.early-release")
elseif(NOT CMAKE_CROSSCOMPILING)
  set(sc16is752_runs "sc16is752.spi, sc16is752.i2c, sc16is752.early-release")
  find_program(KELMOR_MMDEBSTRAP mmdebstrap)
  if(NOT KELMOR_MMDEBSTRAP)
    kelmor_missing("mmdebstrap" SKIPPED "${sc16is752_runs}")
  endif()
  find_program(KELMOR_AARCH64_CC aarch64-linux-gnu-gcc)
  if(NOT KELMOR_AARCH64_CC)
    kelmor_missing("aarch64-linux-gnu-gcc (gcc-aarch64-linux-gnu)" SKIPPED "${sc16is752_runs}")
  endif()
  set(arm64_build ${PROJECT_SOURCE_DIR}/build-arm64)
  if(DEFINED ENV{KELMOR_ARM64_BUILD_DIR})
    set(arm64_build $ENV{KELMOR_ARM64_BUILD_DIR})
  endif()
  if(NOT EXISTS ${arm64_build}/app/kelmor-poll)
    kelmor_missing("the 64-bit ARM build in ${arm64_build} (tools/test-arm.sh arm64 makes it)"
      SKIPPED "${sc16is752_runs}, until it is there")
  endif()
endif()

# The Debian packages that tools/package.sh writes (with both ARM cross
# compilers); looked for again when the tests run.
set(dist ${PROJECT_SOURCE_DIR}/dist)
if(NOT CMAKE_CROSSCOMPILING AND
   (NOT EXISTS ${dist}/kelmor-poll_${PROJECT_VERSION}_armhf.deb OR
    NOT EXISTS ${dist}/kelmor-poll_${PROJECT_VERSION}_arm64.deb))
  set(without_packages "package.armhf, package.arm64 and their maintainer_scripts")
  if(KELMOR_QEMU_SYSTEM_AARCH64 AND KELMOR_HAVE_SANDBOX)
    string(APPEND without_packages ", install.armhf, install.arm64")
  endif()
  kelmor_missing("the packages in ${dist}/ (tools/package.sh writes them)"
    SKIPPED "${without_packages}, until they are there")
endif()

# Not a tool, but the same kind of skip: what only root can run.
execute_process(COMMAND id -u OUTPUT_VARIABLE user_id OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT user_id STREQUAL "0")
  set(root_only "direct.sysfs_gpio.unprivileged (as a normal user the cases already run unprivileged)")
  if(KELMOR_QEMU_SYSTEM_AARCH64 AND NOT CMAKE_CROSSCOMPILING)
    string(APPEND root_only ", sc16is752.spi, sc16is752.i2c, sc16is752.early-release")
  endif()
  message(STATUS "Not run as root; skipped when ctest is not root either: ${root_only}")
endif()
