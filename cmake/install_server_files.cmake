# Run by cmake --install (and by cpack for the Debian package): the files that
# name installed paths, made for the installation's prefix, and the manual
# pages and the change log compressed. Set by the install code:
# FARNOLIX_SOURCE_DIR, FARNOLIX_BUILD_DIR, and the folders below the prefix
# FARNOLIX_BINDIR, FARNOLIX_MANDIR, FARNOLIX_DOCDIR.
#
# The settings live where GNU's rules put a prefix's configuration: /etc for
# the prefix /usr (the Debian package), /etc/opt/NAME for /opt/NAME, PREFIX/etc
# otherwise (/usr/local/etc after a plain cmake --install).

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir /etc)
elseif(prefix MATCHES "^/opt/")
  set(sysconfdir "/etc${prefix}")
else()
  set(sysconfdir "${prefix}/etc")
endif()
set(FARNOLIX_BIN "${prefix}/${FARNOLIX_BINDIR}")
set(FARNOLIX_SETTINGS "${sysconfdir}/default/farnolix-server")
set(FARNOLIX_UNITDIR "${prefix}/lib/systemd/system")
set(packaging "${FARNOLIX_SOURCE_DIR}/packaging")
# The page made for this installation, in a folder of its own while it is
# compressed: installations into other places (cmake --install and cpack)
# may run at once.
string(SHA256 destination "$ENV{DESTDIR}${prefix}")
string(SUBSTRING "${destination}" 0 16 destination)
set(scratch "${FARNOLIX_BUILD_DIR}/packaging/installed/${destination}")
file(MAKE_DIRECTORY "${scratch}")

# Records an installed file as cmake --install does for its own.
function(farnolix_installed path)
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# A file compressed as Debian's tools do it (best compression, no name or
# time in the header, so that the same text gives the same bytes) into the
# folder below the prefix.
function(farnolix_install_compressed file folder)
  get_filename_component(name "${file}" NAME)
  set(target "$ENV{DESTDIR}${prefix}/${folder}/${name}.gz")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${prefix}/${folder}")
  execute_process(COMMAND gzip -9n -c "${file}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
  farnolix_installed("${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

configure_file("${packaging}/farnolix-server.1.in" "${scratch}/farnolix-server.1" @ONLY)
farnolix_install_compressed("${packaging}/farnolix.1" "${FARNOLIX_MANDIR}/man1")
farnolix_install_compressed("${scratch}/farnolix-server.1" "${FARNOLIX_MANDIR}/man1")
farnolix_install_compressed("${packaging}/changelog" "${FARNOLIX_DOCDIR}")
file(REMOVE_RECURSE "${scratch}")

set(unit "$ENV{DESTDIR}${FARNOLIX_UNITDIR}/farnolix-server.service")
configure_file("${packaging}/farnolix-server.service.in" "${unit}" @ONLY)
farnolix_installed("${unit}")
set(socket "$ENV{DESTDIR}${FARNOLIX_UNITDIR}/farnolix-server.socket")
configure_file("${packaging}/farnolix-server.socket" "${socket}" COPYONLY)
farnolix_installed("${socket}")

# The settings are the publisher's once installed: an installation over an
# earlier one keeps them (the Debian package marks them a configuration file,
# which dpkg keeps).
set(settings "$ENV{DESTDIR}${FARNOLIX_SETTINGS}")
if(EXISTS "${settings}")
  message(STATUS "Keeping: ${settings}")
else()
  configure_file("${packaging}/farnolix-server.default" "${settings}" COPYONLY)
  farnolix_installed("${settings}")
endif()
