# Runs in cmake --install, where CMAKE_INSTALL_PREFIX is the final prefix.
# The link that brings the service's metrics file to the textfile collector
# of Prometheus' node exporter, which reads *.prom in
# /var/lib/prometheus/node-exporter (Debian's package). Under the prefix /usr
# (the Debian package) it goes to /var, as GNUInstallDirs places /usr's
# variable data; under another prefix to PREFIX/var.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(var_dir "/var")
else()
  set(var_dir "${CMAKE_INSTALL_PREFIX}/var")
endif()
set(textfile_dir "${var_dir}/lib/prometheus/node-exporter")
set(link "${textfile_dir}/kelmor-poll.prom")
message(STATUS "Installing: $ENV{DESTDIR}${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${textfile_dir}")
file(CREATE_LINK /run/kelmor-poll/kelmor-poll.prom "$ENV{DESTDIR}${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
