# Copies SOURCE to COPY with CR LF line ends, for the Windows zip: each LF
# gets a CR before it unless it has one already. Called by the build with
# SOURCE and COPY set.
file(READ "${SOURCE}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${COPY}" "${text}")
