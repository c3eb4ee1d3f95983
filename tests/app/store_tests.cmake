# Profile store and profile file tests; no toolkit needed.
foreach(name profile_store_test profile_reader_test profile_file_test)
  vantrel_add_test(${name}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
    LIBS vantrel_store)
endforeach()
vantrel_add_test(profile_store_threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/profile_store_threads_test.cpp
  LIBS vantrel_store
  LABELS threaded)
