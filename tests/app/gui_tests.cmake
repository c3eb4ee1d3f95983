# The main window on a private X server: start-up, layout and list, bridge
# control and profile commands, with the real profile dialog and bridge manager.
function(vantrel_frame_test name)
  vantrel_add_test(${name}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp
    LIBS vantrel_gui
    LABELS ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endfunction()

vantrel_frame_test(main_frame_test gui)
vantrel_frame_test(handler_failure_test gui)
vantrel_frame_test(profile_commands_test gui)
vantrel_frame_test(bridge_control_test threaded)
vantrel_frame_test(window_input_test threaded)
