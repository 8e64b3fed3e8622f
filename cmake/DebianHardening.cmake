# Debian's hardening flags for the release build (the packages): dpkg-buildflags with every
# hardening feature (fortify, stack protector, relro, bindnow, PIE), as a Debian package build
# would give them. Set PELMO_DEBIAN_BUILDFLAGS=ON (the release preset does).
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(pelmo_buildflags variable flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${flag}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

pelmo_buildflags(debian_cppflags CPPFLAGS)
pelmo_buildflags(debian_cflags CFLAGS)
pelmo_buildflags(debian_cxxflags CXXFLAGS)
pelmo_buildflags(debian_ldflags LDFLAGS)
string(APPEND CMAKE_C_FLAGS " ${debian_cppflags} ${debian_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${debian_cppflags} ${debian_cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${debian_ldflags}")
endforeach()
message(STATUS "Debian hardening flags: ${debian_cppflags} ${debian_cxxflags} ${debian_ldflags}")
