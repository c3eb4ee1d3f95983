# Layers under the speech announcer: library loading, the SHA-256 digest, the
# unique download file, and (POSIX only: its test server uses OpenSSL) the
# HTTPS fetch.
vantrel_add_test(speech_layers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speech_layers_test.cpp
  LIBS vantrel_platform)
target_include_directories(speech_layers_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(speech_layers_test PRIVATE
  FIXTURE_FULL="$<TARGET_FILE:nvda_fixture_full>"
  FIXTURE_SPEAK_ONLY="$<TARGET_FILE:nvda_fixture_speak_only>")
add_dependencies(speech_layers_test nvda_fixture_full nvda_fixture_speak_only)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  add_library(tls_test_server STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tls_test_server.cpp)
  target_include_directories(tls_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tls_test_server PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

  vantrel_add_test(https_fetch_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/https_fetch_test.cpp
    LIBS vantrel_platform tls_test_server)
  target_include_directories(https_fetch_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()

# The Windows fetch under wine: a small Windows program makes one fetch, and a
# test built on the build machine, given the Windows build folder as
# VANTREL_WINDOWS_BUILD, runs it against the test server there
# (label windows-fetch, run by scripts/windows-tests.sh).
if(WIN32)
  add_executable(fetch_probe ${CMAKE_CURRENT_SOURCE_DIR}/fetch_probe_win.cpp)
  target_link_libraries(fetch_probe PRIVATE vantrel_platform)
  target_link_options(fetch_probe PRIVATE -static)
elseif(VANTREL_WINDOWS_BUILD)
  vantrel_add_test(windows_fetch_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows_fetch_test.cpp
    LIBS tls_test_server
    LABELS windows-fetch)
  target_compile_definitions(windows_fetch_test PRIVATE
    VANTREL_WINE="/usr/lib/wine/wine64"
    VANTREL_WINEPREFIX="${VANTREL_WINDOWS_BUILD}/wineprefix"
    VANTREL_FETCH_PROBE="${VANTREL_WINDOWS_BUILD}/tests/platform/fetch_probe.exe")
endif()
