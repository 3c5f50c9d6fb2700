# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS): gives
# the three members of each .deb the mode 644 in their ar headers. cpack
# writes debian-binary, control.tar.gz and data.tar.gz to files of its own
# and takes each member's mode from its file, which the umask sets: under
# umask 077 the package would differ in those bytes alone. dpkg ignores the
# mode; the bytes are the same whoever builds.
set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode")
file(WRITE "${mode_file}" "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" total)
  # After the 8-byte magic, each member is a 60-byte header (name 16, time
  # 12, owner 6, group 6, mode 8, size 10, end 2) and its data, padded to
  # an even length.
  set(at 8)
  while(at LESS total)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd "if=${mode_file}" "of=${package}" bs=1 seek=${mode_at}
                            conv=notrunc status=none
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${package}: could not set the mode of the ar member at byte ${at}")
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
file(REMOVE "${mode_file}")
