# Makes the copies that go on an installer's media as they ship: every ELF file loses its debug information
# (objcopy --strip-debug; the symbols stay, and the build tree keeps the full binaries for the debugger), then what
# was signed is signed again: each stripped file with a detached signature beside it (<file>.p7s), and the bundle.
# The media's checks (the bundle's signature, each signed file's) then read the bytes a release carries.
#
#   cmake -DOBJCOPY=<objcopy> -DSIGN=<lumera-sign> -DKEY=<key.pem> -DCERT=<cert.pem>
#         [-DBUNDLE=<X.app>] [-DFILES=<file;file>] -P ShippedBinaries.cmake
foreach(required OBJCOPY SIGN KEY CERT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ShippedBinaries: ${required} is required")
  endif()
endforeach()

set(candidates ${FILES})
if(DEFINED BUNDLE AND NOT BUNDLE STREQUAL "")
  file(GLOB_RECURSE inside LIST_DIRECTORIES false "${BUNDLE}/*")
  list(APPEND candidates ${inside})
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ShippedBinaries: ${ARGN}: ${err}")
  endif()
endfunction()

foreach(file ${candidates})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  run(${OBJCOPY} --strip-debug "${file}")
  if(EXISTS "${file}.p7s")
    run(${SIGN} sign --key ${KEY} --cert ${CERT} "${file}")
  endif()
endforeach()

if(DEFINED BUNDLE AND NOT BUNDLE STREQUAL "")
  run(${SIGN} sign --key ${KEY} --cert ${CERT} "${BUNDLE}")
endif()
