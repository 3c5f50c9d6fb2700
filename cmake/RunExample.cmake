# Runs rawsort on a fresh copy of the example folder and prints the tree it
# leaves. Called by the `example` target with RAWSORT, EMULATOR, EXAMPLE_DIR
# and WORK_DIR set.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(GLOB example_files "${EXAMPLE_DIR}/*")
file(COPY ${example_files} DESTINATION "${WORK_DIR}")

message("== running rawsort in ${WORK_DIR}")
if(CMAKE_HOST_WIN32)
  set(no_input NUL)
else()
  set(no_input /dev/null)
endif()
execute_process(
  COMMAND ${EMULATOR} "${RAWSORT}"
  WORKING_DIRECTORY "${WORK_DIR}"
  INPUT_FILE ${no_input}
  RESULT_VARIABLE status)
message("== exit status ${status}")

message("== the folder afterwards")
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
list(SORT entries)
foreach(entry IN LISTS entries)
  message("  ${entry}")
endforeach()
