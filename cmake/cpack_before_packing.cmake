# Run by cpack once the package's files are installed, stripped, in its
# staging folder (CPACK_TEMPORARY_DIRECTORY), before it packs them.
#
# Every program farnolix in it must carry the publisher key that the
# package's name says (CPACK_FARNOLIX_KEY_MARK, from the configure): the key is
# read from each program's file, so a zip of two builds configured with
# different keys, or a program last built with another key than its folder's
# last configure gave, is refused with the key of each program.
#
# The Windows programs are then signed (Authenticode, with osslsigncode) when
# the environment names the publisher's certificate (signing.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/key_mark.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/signing.cmake)

set(staging "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${staging}/*")
list(FILTER programs INCLUDE REGEX "/farnolix(\\.exe)?$")
if(NOT programs)
  message(FATAL_ERROR "farnolix: the package holds no program farnolix")
endif()

set(report "")
set(mixed FALSE)
foreach(program IN LISTS programs)
  file(RELATIVE_PATH name "${staging}" "${program}")
  file(STRINGS "${program}" records REGEX "farnolix-publisher-key=")
  list(LENGTH records count)
  if(count EQUAL 1 AND records MATCHES "farnolix-publisher-key=(.*)$")
    farnolix_key_mark("${CMAKE_MATCH_1}" mark)
  else()
    set(mark "no readable key record")
  endif()
  string(APPEND report "\n  ${name}: ${mark}")
  if(NOT mark STREQUAL CPACK_FARNOLIX_KEY_MARK)
    set(mixed TRUE)
  endif()
endforeach()
if(mixed)
  message(FATAL_ERROR
    "farnolix: the package is refused: its name says ${CPACK_FARNOLIX_KEY_MARK} (the key of "
    "this build's configure), and its programs carry:${report}\n"
    "Configure every build that goes into it with the same FARNOLIX_PUBLISHER_KEY in the "
    "environment (or none), then build each and run cpack again.")
endif()
message(STATUS "farnolix: the programs carry the package's key:${report}")

list(FILTER programs INCLUDE REGEX "\\.exe$")
if(NOT programs)
  return()
endif()
farnolix_signing_arguments(arguments)
if(NOT arguments)
  message(STATUS "farnolix: the Windows programs are not signed (FARNOLIX_SIGN_PKCS12, or "
                 "FARNOLIX_SIGN_CERT and FARNOLIX_SIGN_KEY, name no certificate)")
  return()
endif()
find_program(osslsigncode osslsigncode)
if(NOT osslsigncode)
  message(FATAL_ERROR "farnolix: signing the Windows programs needs osslsigncode "
                      "(apt-get install osslsigncode)")
endif()
foreach(program IN LISTS programs)
  file(RELATIVE_PATH name "${staging}" "${program}")
  execute_process(
    COMMAND "${osslsigncode}" sign ${arguments} -h sha256 -n FARNOLIX -in "${program}"
            -out "${program}.signed"
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${program}.signed")
    message(FATAL_ERROR "farnolix: osslsigncode could not sign ${name}:\n${output}")
  endif()
  file(RENAME "${program}.signed" "${program}")
  message(STATUS "farnolix: ${name} signed")
endforeach()
