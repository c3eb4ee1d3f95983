# The wxWidgets program: the window library (main window, profile dialog,
# application object) and the executable `vantrel` built from the entry point.
find_package(wxWidgets REQUIRED COMPONENTS core base)

add_library(vantrel_wx INTERFACE)
target_include_directories(vantrel_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(vantrel_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(vantrel_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(vantrel_wx INTERFACE ${wxWidgets_LIBRARIES})

add_library(vantrel_gui STATIC
  main_frame.cpp
  profile_dialog.cpp
  vantrel_app.cpp
)
target_include_directories(vantrel_gui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantrel_gui PUBLIC vantrel_wx vantrel_store vantrel_bridge vantrel_speech vantrel_platform)

# WIN32: a windowed process with no console of its own.
add_executable(vantrel WIN32 vantrel_main.cpp)
target_link_libraries(vantrel PRIVATE vantrel_gui)
