# 32-bit Windows, the kind of machine the product runs on; built, not run here.
set(FARNOLIX_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
