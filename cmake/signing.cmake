# The Authenticode signing of the Windows programs that cpack packs, as the
# environment of cpack asks for it:
#   FARNOLIX_SIGN_PKCS12           a PKCS#12 file (.pfx, .p12) with the
#                                  certificate, its chain and the private key;
#   or FARNOLIX_SIGN_CERT          the certificate and its chain (PEM or DER)
#   and FARNOLIX_SIGN_KEY          its private key;
#   FARNOLIX_SIGN_PASSWORD_FILE    the file that holds the key's password, if any;
#   FARNOLIX_SIGN_TIMESTAMP        a time-stamping server's address, if any
#                                  (a signature without one stops verifying
#                                  when the certificate expires).

# osslsigncode's arguments for them, none when no certificate is named; stops
# cpack when they are incomplete or name a file that is not there.
function(farnolix_signing_arguments out)
  set(pkcs12 "$ENV{FARNOLIX_SIGN_PKCS12}")
  set(cert "$ENV{FARNOLIX_SIGN_CERT}")
  set(key "$ENV{FARNOLIX_SIGN_KEY}")
  set(password "$ENV{FARNOLIX_SIGN_PASSWORD_FILE}")
  set(arguments "")
  if(NOT pkcs12 STREQUAL "")
    set(arguments -pkcs12 "${pkcs12}")
    set(files "${pkcs12}")
  elseif(NOT cert STREQUAL "" AND NOT key STREQUAL "")
    set(arguments -certs "${cert}" -key "${key}")
    set(files "${cert}" "${key}")
  elseif(NOT cert STREQUAL "" OR NOT key STREQUAL "")
    message(FATAL_ERROR "farnolix: signing needs both FARNOLIX_SIGN_CERT and FARNOLIX_SIGN_KEY")
  endif()
  if(arguments AND NOT password STREQUAL "")
    list(APPEND arguments -readpass "${password}")
    list(APPEND files "${password}")
  endif()
  if(arguments AND NOT "$ENV{FARNOLIX_SIGN_TIMESTAMP}" STREQUAL "")
    list(APPEND arguments -ts "$ENV{FARNOLIX_SIGN_TIMESTAMP}")
  endif()
  foreach(file IN LISTS files)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "farnolix: the signing file ${file} is not there")
    endif()
  endforeach()
  set(${out} "${arguments}" PARENT_SCOPE)
endfunction()
