# Installation and packages. On Linux: the two programs, their manual pages
# and the server's systemd units (cmake --install), and a Debian package of
# them (cpack). On Windows: the program in a folder named by its word size,
# with the customer's text, and a zip of the 64-bit and the 32-bit builds
# (cpack in the 64-bit build, once the windows-x86 build is built).
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME farnolix)
set(CPACK_PACKAGE_VENDOR "FARNOLIX")
set(CPACK_PACKAGE_CONTACT "FARNOLIX publishers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Update client for TAV data files, and its update server")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The programs without their debugging information.
set(CPACK_STRIP_FILES ON)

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
  set(CPACK_SYSTEM_NAME windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The zip holds this build and the other word size's build.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(FARNOLIX_OTHER_WINDOWS_BUILD ${PROJECT_SOURCE_DIR}/build/windows-x86
        CACHE PATH "The 32-bit Windows build that the zip takes its program from")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};farnolix;ALL;/"
                                     "${FARNOLIX_OTHER_WINDOWS_BUILD};farnolix;ALL;/")
  endif()
else()
  install(TARGETS farnolix farnolix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/farnolix.1 packaging/farnolix-server.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The service names the installed server: its path is known only when the
  # installation runs (cmake --install --prefix, or the package's /usr).
  install(CODE "
    set(FARNOLIX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(FARNOLIX_UNIT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/farnolix-server.service\")
    message(STATUS \"Installing: \${FARNOLIX_UNIT}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${FARNOLIX_UNIT}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/farnolix-server.service.in\" \"\${FARNOLIX_UNIT}\" @ONLY)
  ")
  install(FILES packaging/farnolix-server.socket DESTINATION lib/systemd/system)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "farnolix brings a product's data files up to date from an update page;\nfarnolix-server publishes a folder as that page, as a systemd service.")
endif()

include(CPack)
