# The build's test signing authority: a root and a "Morva Systems Incorporated" code-signing identity made once at
# configure time in the build folder (never in the tree). Stand-ins of the libraries and programs the installer
# loads or starts by path are signed with it after linking; tests trust the root through
# platform::SetCodeSigningTrustAnchorsForTesting (testsupport/build_signing.h gives its path). Release builds
# neither sign with it nor trust it.
set(INSTALLER_TEST_SIGNING_DIR ${CMAKE_BINARY_DIR}/test-signing)
set(INSTALLER_TEST_SIGNING_ROOT ${INSTALLER_TEST_SIGNING_DIR}/root.pem)
set(INSTALLER_TEST_SIGNING_KEY ${INSTALLER_TEST_SIGNING_DIR}/signer.key)
set(INSTALLER_TEST_SIGNING_CERT ${INSTALLER_TEST_SIGNING_DIR}/signer.pem)

function(_installer_run_openssl)
  execute_process(COMMAND openssl ${ARGN} WORKING_DIRECTORY ${INSTALLER_TEST_SIGNING_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Making the test signing authority failed: openssl ${ARGN}: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${INSTALLER_TEST_SIGNING_CERT})
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  file(MAKE_DIRECTORY ${INSTALLER_TEST_SIGNING_DIR})
  file(WRITE ${INSTALLER_TEST_SIGNING_DIR}/signer.ext
       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
  _installer_run_openssl(req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key
                         -out root.pem -days 3650 -sha256 -subj "/CN=Installer Build Test Root"
                         -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
  _installer_run_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key
                         -out signer.csr -subj "/CN=Morva Systems Incorporated")
  _installer_run_openssl(x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 -sha256
                         -extfile signer.ext -out signer.pem)
  file(CHMOD ${INSTALLER_TEST_SIGNING_DIR}/root.key ${INSTALLER_TEST_SIGNING_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

# Signs the target's file (a library or a program: "<file>.p7s" beside it) after every link.
function(installer_sign_with_test_authority target)
  add_dependencies(${target} lumera-sign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:lumera-sign> sign --key ${INSTALLER_TEST_SIGNING_KEY} --cert ${INSTALLER_TEST_SIGNING_CERT}
            $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} with the build's test authority"
    VERBATIM)
endfunction()
