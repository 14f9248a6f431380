# One static library per subsystem folder. Sources are the folder's .cc files (tests/ excluded); public headers
# sit beside them and are included as "folder/name.h" from the project root.
#   DEPENDS: the project's libraries below it (their headers are part of this one's), linked PUBLIC.
#   LIBRARIES: third-party libraries, linked PRIVATE: their headers stay inside this library's sources, so a
#   target that links it compiles against none of them. A third-party header in one of this library's public
#   headers is the exception; name that library in PUBLIC_LIBRARIES.
# Which folder may include which is checked before the build by scripts/check_layers.py (scripts/layers.txt).
function(installer_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBRARIES;PUBLIC_LIBRARIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} ${ARG_PUBLIC_LIBRARIES} PRIVATE ${ARG_LIBRARIES})
endfunction()

# A folder's fakes (<folder>/fakes/*.cc, header-only fakes as well): library <name>_fakes, linked by tests only.
function(installer_subsystem_fakes name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fakes/*.cc)
  if(srcs)
    add_library(${name}_fakes STATIC ${srcs})
    target_link_libraries(${name}_fakes PUBLIC ${name})
  else()
    add_library(${name}_fakes INTERFACE)
    target_link_libraries(${name}_fakes INTERFACE ${name})
  endif()
endfunction()

# Tests of a folder: every tests/*_test.cc in one GoogleTest executable, each test labelled with the folder's
# name (LABEL, where the library is named otherwise) so that `ctest -L <folder>` runs one subsystem. Extra
# libraries (fixtures, fakes, third-party libraries whose headers the tests include) go in DEPENDS.
function(installer_subsystem_tests name)
  if(NOT INSTALLER_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "DEPENDS;SOURCES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  if(NOT srcs AND NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name}_tests ${srcs} ${ARG_SOURCES})
  # Each test process enters a System V IPC namespace of its own before main (testsupport/private_ipc.h): the
  # locks' ftok keys keep 16 bits of a key file's inode, so another test's sets could share a key.
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPENDS} testsupport_private_ipc GTest::gtest GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${name}_tests
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
