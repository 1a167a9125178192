# The publisher's public key, as farnolix-server --new-key prints it. A build
# with a key replaces local files only with files that the key's owner signed;
# without one the program takes every listed file as it comes.
#
# The key comes from the environment variable FARNOLIX_PUBLISHER_KEY, read
# afresh at every configure and never kept in the cache: every preset
# configured from one shell (windows, windows-x86, linux) builds the same key,
# and no key stays on from an earlier configure. Each configure says which key
# it builds in, and warns when that differs from the previous configure of the
# same build folder (as after a configure that a build started by itself in a
# shell without the variable).

include(${CMAKE_CURRENT_LIST_DIR}/key_mark.cmake)

# A key in the cache is removed, so that the next configure goes by the
# environment alone; an empty one (which builds no key) silently.
set(cached_key "")
if(DEFINED CACHE{FARNOLIX_PUBLISHER_KEY})
  set(cached_key "$CACHE{FARNOLIX_PUBLISHER_KEY}")
  unset(FARNOLIX_PUBLISHER_KEY CACHE)
endif()
if(NOT "${cached_key}" STREQUAL "")
  message(FATAL_ERROR
    "FARNOLIX_PUBLISHER_KEY is not a cache setting (-D): it would stay on in later configures "
    "of this folder and reach one preset only. Give it in the environment, the same for every "
    "preset:\n"
    "  export FARNOLIX_PUBLISHER_KEY=ed25519:...\n"
    "  cmake --preset windows && cmake --preset windows-x86\n"
    "It is now removed from this folder's cache.")
endif()

set(FARNOLIX_PUBLISHER_KEY "$ENV{FARNOLIX_PUBLISHER_KEY}")
farnolix_check_publisher_key("${FARNOLIX_PUBLISHER_KEY}")
farnolix_key_mark("${FARNOLIX_PUBLISHER_KEY}" FARNOLIX_KEY_MARK)
if(FARNOLIX_PUBLISHER_KEY STREQUAL "")
  message(STATUS "farnolix: no publisher key built in (FARNOLIX_PUBLISHER_KEY is not set): "
                 "the program takes every listed file as it comes")
else()
  string(SUBSTRING "${FARNOLIX_KEY_MARK}" 4 -1 fingerprint)
  message(STATUS "farnolix: publisher key ${FARNOLIX_PUBLISHER_KEY} built in "
                 "(fingerprint ${fingerprint}): the program takes only releases that it signed")
endif()
# The previous configure's key, kept only to say when it changes.
if(DEFINED CACHE{FARNOLIX_CONFIGURED_KEY} AND NOT FARNOLIX_CONFIGURED_KEY STREQUAL FARNOLIX_KEY_MARK)
  string(REPLACE "key-" "key " before "${FARNOLIX_CONFIGURED_KEY}")
  string(REPLACE "unkeyed" "no key" before "${before}")
  string(REPLACE "key-" "key " now "${FARNOLIX_KEY_MARK}")
  string(REPLACE "unkeyed" "no key" now "${now}")
  message(WARNING "farnolix: the publisher key differs from this folder's previous configure: "
                  "${before} then, ${now} now (FARNOLIX_PUBLISHER_KEY in this configure's "
                  "environment). Configure again with the key you mean if that is not it.")
endif()
set(FARNOLIX_CONFIGURED_KEY ${FARNOLIX_KEY_MARK} CACHE INTERNAL "The key mark of the last configure")
