# Run by cpack (CPACK_PROJECT_CONFIG_FILE): sets the package's Depends from
# the shared libraries that the program needs, as dpkg-shlibdeps finds them.
# In a cross build the target's libraries are the cross toolchain's
# (/usr/<triplet>/lib, packages such as libc6-armhf-cross), whose shlibs
# files name the target's packages with an architecture (libc6:armhf) or by
# the cross package (libgcc-s1-armhf-cross); on the Pi they are libc6 and
# libgcc-s1, so both forms are brought back to the plain name.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control"
     "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
set(library_dir "")
if(CPACK_KELMOR_TARGET_LIBRARY_DIR)
  set(library_dir "-l${CPACK_KELMOR_TARGET_LIBRARY_DIR}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_KELMOR_DEB_ARCH}
          dpkg-shlibdeps -O ${library_dir} "${CPACK_KELMOR_PROGRAM}"
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE substvars ERROR_VARIABLE messages RESULT_VARIABLE failed)
if(failed OR NOT substvars MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_KELMOR_PROGRAM} failed: ${messages}")
endif()
set(depends "${CMAKE_MATCH_1}")
string(REPLACE ":${CPACK_KELMOR_DEB_ARCH}" "" depends "${depends}")
string(REPLACE "-${CPACK_KELMOR_DEB_ARCH}-cross" "" depends "${depends}")

# The glibc bound is the newest glibc symbol version that the program needs,
# which is what the C library's symbols file would give. The cross libc has
# only a shlibs file, whose bound is its own version, e.g. 2.36 where the
# program needs 2.34, and would turn older systems away for nothing.
execute_process(COMMAND ${CPACK_KELMOR_READELF} -V "${CPACK_KELMOR_PROGRAM}"
  OUTPUT_VARIABLE version_info RESULT_VARIABLE failed)
string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" needed "${version_info}")
if(failed OR NOT needed)
  message(FATAL_ERROR "readelf -V names no glibc version that ${CPACK_KELMOR_PROGRAM} needs")
endif()
set(glibc 0)
foreach(name IN LISTS needed)
  string(REPLACE "Name: GLIBC_" "" version "${name}")
  if(version VERSION_GREATER glibc)
    set(glibc ${version})
  endif()
endforeach()
string(REGEX REPLACE "(^|, )libc6 \\(>= [^)]*\\)" "\\1libc6 (>= ${glibc})" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "Depends: ${depends}")
