# The detached-thread layer that the announcer and the bridge start their
# background threads with.
vantrel_add_test(detached_thread_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/detached_thread_test.cpp
  LIBS vantrel_platform
  LABELS threaded)
