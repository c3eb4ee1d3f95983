# Layers under the profile store: the file's code page, the password
# protection and the whole-file replacement.
vantrel_add_test(store_layers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_layers_test.cpp
  LIBS vantrel_store)
target_include_directories(store_layers_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
