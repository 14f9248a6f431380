# Copies a folder's files into another folder, each only when its contents differ, so that a build that changed
# nothing leaves the destination (and what is made from it: the bundle's signature, the installer's image)
# untouched. With PRUNE, what the destination holds beyond the source's files goes. EXCLUDE names source files
# (relative, comma-separated) that another step puts in place.
#
#   cmake -DSOURCE=<folder> -DDESTINATION=<folder> [-DPRUNE=ON] [-DEXCLUDE=<a,b>] -P MirrorFolder.cmake
#   cmake -DFILES=<file;file> -DDESTINATION=<folder> -P MirrorFolder.cmake   # single files into one folder
if(NOT DEFINED DESTINATION)
  message(FATAL_ERROR "MirrorFolder: DESTINATION is required")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")

if(DEFINED FILES)
  foreach(file ${FILES})
    get_filename_component(name "${file}" NAME)
    file(COPY_FILE "${file}" "${DESTINATION}/${name}" ONLY_IF_DIFFERENT)
  endforeach()
endif()

if(DEFINED SOURCE)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE}" LIST_DIRECTORIES false "${SOURCE}/*")
  if(DEFINED EXCLUDE)
    string(REPLACE "," ";" excluded "${EXCLUDE}")
    list(REMOVE_ITEM sources ${excluded})
  endif()
  foreach(relative ${sources})
    get_filename_component(folder "${DESTINATION}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${SOURCE}/${relative}" "${DESTINATION}/${relative}" ONLY_IF_DIFFERENT)
  endforeach()
  if(PRUNE)
    file(GLOB_RECURSE present RELATIVE "${DESTINATION}" LIST_DIRECTORIES true "${DESTINATION}/*")
    # Deepest first, so that a folder is looked at after what it held.
    list(SORT present ORDER DESCENDING)
    foreach(relative ${present})
      if(IS_DIRECTORY "${DESTINATION}/${relative}" AND NOT IS_SYMLINK "${DESTINATION}/${relative}")
        if(NOT IS_DIRECTORY "${SOURCE}/${relative}")
          file(REMOVE_RECURSE "${DESTINATION}/${relative}")
        endif()
      elseif(NOT EXISTS "${SOURCE}/${relative}" OR IS_DIRECTORY "${SOURCE}/${relative}")
        file(REMOVE "${DESTINATION}/${relative}")
      endif()
    endforeach()
  endif()
endif()
