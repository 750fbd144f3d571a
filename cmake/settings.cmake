# The settings fixed for a build. Override them at configure time, e.g.
#   cmake --preset win32 -DUPDATE_HOST=update.example.com -DLAUNCH_WORD=abcdefghi \
#         -DTRUSTED_PUBLISHER="Example Publisher Ltd" -DRELEASE_KEYS=p256:<128 hex digits> \
#         -DTRANSFER_CONNECTIONS=4 -DLAUNCHER_VERSION=1.0.1.0
set(UPDATE_HOST "update.calvenor.example" CACHE STRING
    "Host name (optionally host:port) of the update server")
set(LAUNCH_WORD "lanternly" CACHE STRING
    "Nine lowercase ASCII letters handed to the main application as its second argument")
set(TRUSTED_PUBLISHER "Calvenor Software Ltd" CACHE STRING
    "Signer the main application must carry: the signing certificate's subject common name, \
or its SHA-256 thumbprint as 64 hex digits")
set(RELEASE_KEYS "" CACHE STRING
    "Empty, or the public keys of which one must have signed a manifest for it to be used: \
p256: and 128 hex digits each, separated by commas")
set(LAUNCHER_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0" CACHE STRING
    "The launcher's version, four whole numbers a.b.c.d of 0 to 65535, written into its version \
resource")
set(SELF_UPDATE OFF CACHE BOOL
    "The launcher hands over to a newer launcher of the publisher's that it finds in the data \
directory; needs RELEASE_KEYS")
set(TRANSFER_CONNECTIONS "0" CACHE STRING
    "0: a new connection for every request and one transfer at a time; 1 to 8: connections kept \
open across the requests of an update and up to that many transfers at once")

if(NOT LAUNCH_WORD MATCHES "^[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "LAUNCH_WORD must be exactly nine lowercase ASCII letters (a-z), got '${LAUNCH_WORD}'")
endif()
# The update host is held to its rule (src/updater/http/host.h) when the program is compiled,
# by the very code that checks CALVENOR_UPDATE_HOST at run time; here only the characters that
# no host of that rule can hold are turned away, before they could reach the generated header.
if(NOT UPDATE_HOST MATCHES "^[][A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "UPDATE_HOST must be a DNS name, an IPv4 address or a bracketed IPv6 address, optionally with :port, got '${UPDATE_HOST}'")
endif()
if(TRUSTED_PUBLISHER STREQUAL "" OR TRUSTED_PUBLISHER MATCHES "[\"\\\\]")
  message(FATAL_ERROR "TRUSTED_PUBLISHER must be non-empty and hold no quote or backslash, got '${TRUSTED_PUBLISHER}'")
endif()

# The release keys are read at start-up by the very code that reads keys everywhere
# (updater::ParsePublicKeyList); this holds the setting to the same form before it is built.
string(REPEAT "[0-9A-Fa-f]" 128 key_digits)
if(NOT RELEASE_KEYS MATCHES "^(p256:${key_digits}(,p256:${key_digits})*)?$")
  message(FATAL_ERROR "RELEASE_KEYS must be empty or public keys of the form p256:<128 hex digits> separated by commas, got '${RELEASE_KEYS}'")
endif()

if(NOT TRANSFER_CONNECTIONS MATCHES "^[0-8]$")
  message(FATAL_ERROR "TRANSFER_CONNECTIONS must be a whole number from 0 to 8, got '${TRANSFER_CONNECTIONS}'")
endif()

# A newer launcher is taken only from a release whose manifest a release key signed.
if(SELF_UPDATE AND RELEASE_KEYS STREQUAL "")
  message(FATAL_ERROR "SELF_UPDATE must be OFF without RELEASE_KEYS: a newer launcher is taken only from a signed release")
endif()
if(SELF_UPDATE)
  set(SELF_UPDATE_FLAG 1)
else()
  set(SELF_UPDATE_FLAG 0)
endif()

# The version resource holds each of the four numbers in 16 bits.
set(version_number "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)")
if(NOT LAUNCHER_VERSION MATCHES
   "^${version_number}\\.${version_number}\\.${version_number}\\.${version_number}$")
  message(FATAL_ERROR "LAUNCHER_VERSION must be four whole numbers a.b.c.d of 0 to 65535, got '${LAUNCHER_VERSION}'")
endif()
string(REPLACE "." ";" launcher_version_numbers "${LAUNCHER_VERSION}")
foreach(number ${launcher_version_numbers})
  if(number GREATER 65535)
    message(FATAL_ERROR "LAUNCHER_VERSION must be four whole numbers a.b.c.d of 0 to 65535, got '${LAUNCHER_VERSION}'")
  endif()
endforeach()
# The same numbers separated by commas, as the version resource's statements take them.
string(REPLACE "." "," LAUNCHER_VERSION_NUMBERS "${LAUNCHER_VERSION}")

# The stall limit is the compiled kStallTimeout in this build: only the test-only launchers of
# tests/e2e may have a shorter one, in their own settings header.
if(DEFINED CALVENOR_TEST_STALL_TIMEOUT_MS)
  message(FATAL_ERROR "CALVENOR_TEST_STALL_TIMEOUT_MS is for the test-only launchers of tests/e2e; the program players get keeps its stall limit")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
