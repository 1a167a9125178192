# The publisher key's checks and names, for the configure and for the checks
# that cpack runs.

# A key must be the one text form farnolix-server --new-key prints: the base64
# of 32 bytes, whose last character leaves its two spare bits zero.
function(farnolix_check_publisher_key key)
  string(REPEAT "[A-Za-z0-9+/]" 42 leading)
  if(NOT key STREQUAL "" AND NOT key MATCHES "^ed25519:${leading}[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "Publisher key '${key}' is not of the form ed25519:<base64 of 32 bytes>, "
                        "as farnolix-server --new-key prints it")
  endif()
endfunction()

# What the packages' names and the packaging checks call a key: "unkeyed", or
# "key-" and its fingerprint, the first 8 bytes of the SHA-256 of its text in
# hex. A key has one text form, so one fingerprint.
function(farnolix_key_mark key out)
  if(key STREQUAL "")
    set(${out} unkeyed PARENT_SCOPE)
  else()
    string(SHA256 digest "${key}")
    string(SUBSTRING "${digest}" 0 16 fingerprint)
    set(${out} key-${fingerprint} PARENT_SCOPE)
  endif()
endfunction()
