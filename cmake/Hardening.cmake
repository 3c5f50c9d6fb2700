# Hardening as Debian builds its packages, in the release build: fortified
# libc calls, the stack protector, and relocations made read-only and bound
# at start (-z relro -z now). The flags come from dpkg-buildflags, so they
# follow the distribution's own choice. Where it is missing (the Windows
# cross build; other distributions, whose packagers pass their flags in
# CXXFLAGS and LDFLAGS) the build goes on without them.
#
# rawsort_release_hardening(<target>...) gives each target the compile
# flags, and each executable among them the link flags too.
option(RAWSORT_DEBIAN_HARDENING "Take the release build's hardening flags from dpkg-buildflags" ON)
set(RAWSORT_HARDENING_COMPILE_OPTIONS "")
set(RAWSORT_HARDENING_LINK_OPTIONS "")
if(RAWSORT_DEBIAN_HARDENING AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND NOT RAWSORT_SANITIZE)
  find_program(RAWSORT_DPKG_BUILDFLAGS dpkg-buildflags)
  if(RAWSORT_DPKG_BUILDFLAGS)
    # A packager's own DEB_BUILD_MAINT_OPTIONS wins; ours asks for all of
    # it, bindnow included, which Debian leaves out by default.
    set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
    if(maint_options STREQUAL "")
      set(maint_options "hardening=+all")
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      # CMake's release flags choose the optimisation, and the installed
      # binary is stripped: dpkg's -g -O2 are left out. Run in the source
      # folder, so that its -ffile-prefix-map maps it to ".".
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}"
                "DEB_CXXFLAGS_MAINT_STRIP=-g -O2" ${RAWSORT_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND RAWSORT_HARDENING_LINK_OPTIONS ${flags})
      else()
        list(APPEND RAWSORT_HARDENING_COMPILE_OPTIONS ${flags})
      endif()
    endforeach()
    message(STATUS "Release hardening from dpkg-buildflags: ${RAWSORT_HARDENING_COMPILE_OPTIONS} ${RAWSORT_HARDENING_LINK_OPTIONS}")
  else()
    message(STATUS "dpkg-buildflags not found: the release build gets no hardening flags of its own")
  endif()
endif()

function(rawsort_release_hardening)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:${RAWSORT_HARDENING_COMPILE_OPTIONS}>")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE "$<$<CONFIG:Release>:${RAWSORT_HARDENING_LINK_OPTIONS}>")
    endif()
  endforeach()
endfunction()
