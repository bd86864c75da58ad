# What only some tests and the benchmark need beyond CMake, a compiler and
# GoogleTest. Each piece that is missing is named once in the configure
# output together with what it leaves out; nothing here fails the configure.

function(kelmor_missing what left_out)
  message(STATUS "Not found: ${what}; left out: ${left_out}")
endfunction()

# libmodbus, through pkg-config: a second, independent Modbus master.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBMODBUS QUIET IMPORTED_TARGET libmodbus)
endif()
if(NOT TARGET PkgConfig::LIBMODBUS)
  kelmor_missing("libmodbus (libmodbus-dev, through pkg-config)"
    "test_sim_libmodbus (the simulator served to a libmodbus master), the benchmark")
endif()

# bubblewrap makes the board sandbox that every test of the installed
# program runs it in.
find_program(KELMOR_BWRAP bwrap)
if(KELMOR_BWRAP)
  set(KELMOR_HAVE_SANDBOX TRUE)
else()
  set(KELMOR_HAVE_SANDBOX FALSE)
  kelmor_missing("bubblewrap (bwrap)"
    "the tests of the installed program in the board sandbox: test_e2e, test_start_failures, test_soak, test_pymodbus_probe, test_service_stop, test_pi; the benchmark")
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
    "test_pymodbus_probe (the poller against pymodbus playing the probe)")
endif()

# qemu-system-arm boots the emulated Raspberry Pi of the pi tests, which also
# use the simulator and the stage of the sandbox tests.
find_program(KELMOR_QEMU_SYSTEM_ARM qemu-system-arm)
if(NOT KELMOR_QEMU_SYSTEM_ARM)
  kelmor_missing("qemu-system-arm" "test_pi (kelmor-poll on the emulated Raspberry Pi)")
endif()

# qemu-system-aarch64 boots the emulated Raspberry Pi 3 with a Debian system,
# where the install tests put the packages under apt and systemd.
find_program(KELMOR_QEMU_SYSTEM_AARCH64 qemu-system-aarch64)
if(NOT KELMOR_QEMU_SYSTEM_AARCH64)
  kelmor_missing("qemu-system-aarch64" "test_install (the packages under systemd on the emulated Pi 3)")
endif()
