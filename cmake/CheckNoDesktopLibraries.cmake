# cmake -DBINARY=<program> -P CheckNoDesktopLibraries.cmake: fails when the program needs a desktop library
# (GTK, GDK, WebKit, JavaScriptCore, EGL) at run time.
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed "${dynamic}")
foreach(entry ${needed})
  if(entry MATCHES "gtk|gdk|webkit|javascriptcore|EGL|GL")
    message(FATAL_ERROR "${BINARY} needs a desktop library: ${entry}")
  endif()
endforeach()
list(LENGTH needed count)
message(STATUS "${BINARY}: ${count} libraries needed, none of the desktop")
