# The LOCAL environment's TLS: builds with INSTALLER_LOCAL_SERVICES make, once at configure time in the build folder
# (never in the tree), a CA and a server certificate for 127.0.0.1 and ::1 that it issues, with their keys:
#   build/local-ca/ca.pem, ca.key, server.pem, server.key
# The CA may only vouch for the loopback addresses (name constraints), so its key cannot stand in for another host.
# The bundle carries the CA ("local_services_ca.pem") and the server certificate ("local_services_server.pem");
# the HTTP transport and the web views trust them for loopback hosts only. `local-services --tls-cert server.pem
# --tls-key server.key` serves with them. Release builds make and carry none of it.
set(INSTALLER_LOCAL_SERVICES_BASE_URL "https://127.0.0.1:${INSTALLER_LOCAL_SERVICES_PORT}")
set(INSTALLER_LOCAL_CA_DIR ${CMAKE_BINARY_DIR}/local-ca)
set(INSTALLER_LOCAL_CA_CERT ${INSTALLER_LOCAL_CA_DIR}/ca.pem)
set(INSTALLER_LOCAL_SERVER_CERT ${INSTALLER_LOCAL_CA_DIR}/server.pem)
set(INSTALLER_LOCAL_SERVER_KEY ${INSTALLER_LOCAL_CA_DIR}/server.key)

if(NOT INSTALLER_LOCAL_SERVICES)
  return()
endif()

function(_installer_local_ca_openssl)
  execute_process(COMMAND openssl ${ARGN} WORKING_DIRECTORY ${INSTALLER_LOCAL_CA_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Making the local services' TLS certificates failed: openssl ${ARGN}: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${INSTALLER_LOCAL_SERVER_CERT})
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  file(MAKE_DIRECTORY ${INSTALLER_LOCAL_CA_DIR})
  # No DNS name is permitted but under ".invalid", which never resolves: the CA names loopback addresses only.
  file(WRITE ${INSTALLER_LOCAL_CA_DIR}/ca.ext
       "basicConstraints=critical,CA:TRUE,pathlen:0\n"
       "keyUsage=critical,keyCertSign,cRLSign\n"
       "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,"
       "permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF,permitted;DNS:invalid\n"
       "subjectKeyIdentifier=hash\n")
  file(WRITE ${INSTALLER_LOCAL_CA_DIR}/server.ext
       "basicConstraints=critical,CA:FALSE\n"
       "keyUsage=critical,digitalSignature,keyEncipherment\n"
       "extendedKeyUsage=serverAuth\n"
       "subjectAltName=IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,DNS:local-services.invalid\n"
       "authorityKeyIdentifier=keyid\n")
  _installer_local_ca_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key
                              -out ca.csr -subj "/CN=Installer Local Services CA")
  _installer_local_ca_openssl(x509 -req -in ca.csr -signkey ca.key -days 3650 -sha256 -extfile ca.ext -out ca.pem)
  # The subject is no host name; the name under ".invalid" keeps verifiers that would read the subject as a host
  # name (GnuTLS, behind the web views) from doing so.
  _installer_local_ca_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key
                              -out server.csr -subj "/CN=Installer Local Services")
  _installer_local_ca_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 -sha256
                              -extfile server.ext -out server.pem)
  file(CHMOD ${INSTALLER_LOCAL_CA_DIR}/ca.key ${INSTALLER_LOCAL_SERVER_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
