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
