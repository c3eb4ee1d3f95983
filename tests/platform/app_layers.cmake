# The platform layers that start-up of the windowed program uses. The stream
# test closes descriptors in a forked child, so it is POSIX only.
if(NOT WIN32)
  vantrel_add_test(std_streams_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/std_streams_test.cpp
    LIBS vantrel_platform)
endif()
