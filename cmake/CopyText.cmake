# Copies the text file SOURCE to COPY, with HOME_PAGE where the text says
# @RAWSORT_HOME_PAGE@ (the guides' sample runs print it), and with CR LF
# line ends if CRLF is true (for the Windows zip: each LF gets a CR before
# it unless it has one already). Called by the build with those set.
file(READ "${SOURCE}" text)
string(REPLACE "@RAWSORT_HOME_PAGE@" "${HOME_PAGE}" text "${text}")
if(CRLF)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
endif()
file(WRITE "${COPY}" "${text}")
