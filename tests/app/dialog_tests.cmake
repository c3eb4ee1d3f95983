# The profile dialog on a private X server, driven with real input events.
find_package(X11 REQUIRED)
vantrel_add_test(profile_dialog_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_dialog_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_window.cpp
  LIBS vantrel_gui X11::X11 ${CMAKE_DL_LIBS}
  LABELS gui)
target_include_directories(profile_dialog_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
