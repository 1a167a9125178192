# libgcrypt for the signatures: the shared library of the Linux build, and on
# Windows Debian's static mingw-w64 libraries, so that farnolix.exe stays one
# self-contained program.
add_library(farnolix_gcrypt INTERFACE)
if(WIN32)
  find_path(FARNOLIX_GCRYPT_INCLUDE gcrypt.h REQUIRED)
  find_library(FARNOLIX_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
  find_library(FARNOLIX_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
  target_include_directories(farnolix_gcrypt SYSTEM INTERFACE ${FARNOLIX_GCRYPT_INCLUDE})
  target_link_libraries(farnolix_gcrypt INTERFACE ${FARNOLIX_GCRYPT_LIBRARY}
                                                  ${FARNOLIX_GPG_ERROR_LIBRARY} ws2_32 advapi32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FARNOLIX_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  target_link_libraries(farnolix_gcrypt INTERFACE PkgConfig::FARNOLIX_GCRYPT)
endif()
