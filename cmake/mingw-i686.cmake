# 32-bit Windows, the kind of machine the product runs on; its tests run under
# 32-bit Wine (under qemu's user-mode emulation where the kernel runs no 32-bit
# code; scripts/setup makes that so).
set(FARNOLIX_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
