# Run by cpack before it installs anything.
#
# The package takes its files from
# this build (CPACK_FARNOLIX_BUILD, of the preset CPACK_FARNOLIX_PRESET) and,
# for the zip, from the 32-bit build too (CPACK_FARNOLIX_OTHER_BUILD, of the
# preset CPACK_FARNOLIX_OTHER_PRESET). Each must be configured and its program
# (CPACK_FARNOLIX_PROGRAM) built, or cpack stops and says which build is
# missing and how to make it.
set(builds "${CPACK_FARNOLIX_BUILD}|${CPACK_FARNOLIX_PRESET}")
if(DEFINED CPACK_FARNOLIX_OTHER_BUILD)
  list(APPEND builds "${CPACK_FARNOLIX_OTHER_BUILD}|${CPACK_FARNOLIX_OTHER_PRESET}")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_FARNOLIX_OTHER_BUILD}" farnolix ALL /)
endif()
foreach(build IN LISTS builds)
  string(REPLACE "|" ";" build "${build}")
  list(GET build 0 folder)
  list(GET build 1 preset)
  if(NOT EXISTS "${folder}/cmake_install.cmake")
    message(FATAL_ERROR
      "farnolix: the package takes the ${preset} preset's ${CPACK_FARNOLIX_PROGRAM} from "
      "${folder}, which is not configured. Make it first:\n"
      "  cmake --preset ${preset} && cmake --build --preset ${preset}")
  elseif(NOT EXISTS "${folder}/${CPACK_FARNOLIX_PROGRAM}")
    message(FATAL_ERROR
      "farnolix: the package takes the ${preset} preset's ${CPACK_FARNOLIX_PROGRAM} from "
      "${folder}, which is not built. Build it first:\n"
      "  cmake --build --preset ${preset}")
  endif()
endforeach()

# Signing settings that cannot sign stop cpack before it installs.
include(${CMAKE_CURRENT_LIST_DIR}/signing.cmake)
farnolix_signing_arguments(arguments)
