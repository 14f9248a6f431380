# The LOCAL environment's package service payload: tools/local-services builds build/payload/ with make-payload
# from testsupport/data/payload/ (the packages and their placeholder contents) for the LOCAL base URL, and
# `local-services --payload build/payload` serves it. Built files join a package through installer_payload_file,
# called before tools/ is added (the stand-ins under testsupport/ are):
#   installer_payload_file(LMBRIX MorvaHARN.so harn_stand_in)         # the target's file at that path
#   installer_payload_file(LMBRIX MorvaHARN.so.p7s harn_stand_in SIGNATURE)  # its detached signature
function(installer_payload_file package path target)
  cmake_parse_arguments(ARG "SIGNATURE" "" "" ${ARGN})
  set(file "$<TARGET_FILE:${target}>")
  if(ARG_SIGNATURE)
    set(file "${file}.p7s")
  endif()
  set_property(GLOBAL APPEND PROPERTY INSTALLER_PAYLOAD_ADDITIONS "--add" "${package}/${path}=${file}")
  set_property(GLOBAL APPEND PROPERTY INSTALLER_PAYLOAD_TARGETS ${target})
  # The payload is made again when the target's file was (its signature is written with it).
  set_property(GLOBAL APPEND PROPERTY INSTALLER_PAYLOAD_FILES "$<TARGET_FILE:${target}>")
endfunction()
