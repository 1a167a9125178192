# Installation and packages. On Linux: the two programs, their manual pages,
# the server's systemd units and settings (cmake --install), and a Debian
# package of them (cpack). On Windows: the program in a folder named by its
# word size, with the customer's text, and a zip of the 64-bit and the 32-bit
# builds (cpack in the 64-bit build, once the windows-x86 build is built).
#
# Each package's name says which publisher key its programs carry ("unkeyed",
# or "key-" and the key's fingerprint), and cpack refuses a package whose
# programs carry another key than that name: a program built before its
# folder was configured with another key, or a zip of two builds configured
# with different keys.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME farnolix)
set(CPACK_PACKAGE_VENDOR "FARNOLIX")
set(CPACK_PACKAGE_CONTACT "FARNOLIX publishers <publishers@farnolix.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update client for TAV data files, and its update server")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The packages' programs without their debugging information (the build
# folder's keep it).
set(CPACK_STRIP_FILES ON)

# What the checks that cpack runs need to know (cpack passes on only the
# variables whose names begin with CPACK_).
set(CPACK_FARNOLIX_KEY_MARK ${FARNOLIX_KEY_MARK})
set(CPACK_FARNOLIX_BUILD ${CMAKE_BINARY_DIR})
# Before installing: the builds the package takes from (CPACK_FARNOLIX_BUILD
# and CPACK_FARNOLIX_OTHER_BUILD) are there and built, and the signing
# settings are complete.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_before_install.cmake)
# Installed, before packing: the programs' keys, and the Windows programs'
# Authenticode signatures.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_before_packing.cmake)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(FARNOLIX_WINDOWS_FOLDER 64-bit)
  else()
    set(FARNOLIX_WINDOWS_FOLDER 32-bit)
  endif()
  install(TARGETS farnolix RUNTIME DESTINATION ${FARNOLIX_WINDOWS_FOLDER})
  # The customer's text with Windows line ends, so that every editor shows it.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/LLEGIU.TXT FARNOLIX_CUSTOMER_TEXT)
  string(REPLACE "\n" "\r\n" FARNOLIX_CUSTOMER_TEXT "${FARNOLIX_CUSTOMER_TEXT}")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/LLEGIU.TXT "${FARNOLIX_CUSTOMER_TEXT}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/LLEGIU.TXT DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME farnolix-${PROJECT_VERSION}-windows-${FARNOLIX_KEY_MARK})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_FARNOLIX_PROGRAM farnolix.exe)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_FARNOLIX_PRESET windows)
    # The zip holds this build and the 32-bit build.
    set(FARNOLIX_OTHER_WINDOWS_BUILD ${PROJECT_SOURCE_DIR}/build/windows-x86
        CACHE PATH "The 32-bit Windows build that the zip takes its program from")
    set(CPACK_FARNOLIX_OTHER_BUILD ${FARNOLIX_OTHER_WINDOWS_BUILD})
    set(CPACK_FARNOLIX_OTHER_PRESET windows-x86)
  else()
    set(CPACK_FARNOLIX_PRESET windows-x86)
  endif()
else()
  install(TARGETS farnolix farnolix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # What names installed paths (the service's server and settings, the
  # server's manual page) is made when the installation runs, for its prefix
  # (cmake --install --prefix, or the package's /usr).
  install(CODE "
    set(FARNOLIX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(FARNOLIX_BUILD_DIR \"${CMAKE_BINARY_DIR}\")
    set(FARNOLIX_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(FARNOLIX_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
    set(FARNOLIX_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_server_files.cmake\")
  ")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE FARNOLIX_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(FARNOLIX_DEB_ARCH STREQUAL "")
    set(FARNOLIX_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FARNOLIX_DEB_ARCH})
  set(CPACK_DEBIAN_FILE_NAME
      farnolix_${PROJECT_VERSION}_${FARNOLIX_DEB_ARCH}_${FARNOLIX_KEY_MARK}.deb)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The settings stay as the publisher edited them across upgrades.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  if(FARNOLIX_PUBLISHER_KEY STREQUAL "")
    set(FARNOLIX_KEY_SENTENCE "This build's farnolix carries no publisher key: it takes every listed file.")
  else()
    string(SUBSTRING "${FARNOLIX_KEY_MARK}" 4 -1 fingerprint)
    set(FARNOLIX_KEY_SENTENCE
        "This build's farnolix takes only releases signed with the publisher key\n${FARNOLIX_PUBLISHER_KEY}\n(fingerprint ${fingerprint}).")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "farnolix brings a product's data files up to date from an update page;\nfarnolix-server publishes a folder as that page, as a systemd service.\n\n${FARNOLIX_KEY_SENTENCE}")
  set(CPACK_FARNOLIX_PROGRAM farnolix)
  set(CPACK_FARNOLIX_PRESET linux)
endif()

include(CPack)
