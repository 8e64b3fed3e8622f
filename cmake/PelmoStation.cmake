# The build assembles a complete station folder: programs and the data files kept beside them.
set(PELMO_STATION_DIR ${CMAKE_BINARY_DIR}/station)
file(MAKE_DIRECTORY ${PELMO_STATION_DIR})

function(pelmo_project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(PELMO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Puts an executable into the station folder (or a sub-folder of it).
function(pelmo_station_program target)
  cmake_parse_arguments(ARG "" "SUBDIR" "" ${ARGN})
  set(dir ${PELMO_STATION_DIR})
  if(ARG_SUBDIR)
    set(dir ${PELMO_STATION_DIR}/${ARG_SUBDIR})
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${dir}
    LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()

# Copies a data file into the station folder whenever it changes; DEST renames or places it
# in a sub-folder.
function(pelmo_station_file src)
  cmake_parse_arguments(ARG "" "DEST" "" ${ARGN})
  get_filename_component(abs ${src} ABSOLUTE)
  if(ARG_DEST)
    set(dest ${PELMO_STATION_DIR}/${ARG_DEST})
  else()
    get_filename_component(name ${src} NAME)
    set(dest ${PELMO_STATION_DIR}/${name})
  endif()
  configure_file(${abs} ${dest} COPYONLY USE_SOURCE_PERMISSIONS)
endfunction()
