# The wxWidgets program: the window library (main window, profile dialog,
# application object) and the executable `vantrel` built from the entry point.
# The Windows build takes a static wxMSW through its wx-config
# (scripts/build-wxmsw.sh; pass -DwxWidgets_CONFIG_EXECUTABLE=<prefix>/bin/wx-config).
if(WIN32)
  enable_language(RC)
  if(NOT wxWidgets_CONFIG_EXECUTABLE)
    message(FATAL_ERROR "The Windows program needs wxMSW: run scripts/build-wxmsw.sh and pass "
                        "-DwxWidgets_CONFIG_EXECUTABLE=<its prefix>/bin/wx-config")
  endif()
  set(wxWidgets_CONFIG_OPTIONS --static=yes)
  # The toolkit lives outside the cross compiler's root: its headers are
  # looked up where its wx-config says.
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
endif()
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
if(WIN32)
  # One self-contained executable: the toolkit's resources and our manifest
  # embedded, every library linked in, symbols stripped in release builds.
  target_sources(vantrel PRIVATE vantrel.rc)
  set_source_files_properties(vantrel.rc PROPERTIES
    OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vantrel.manifest
    INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}")
  target_link_options(vantrel PRIVATE -static $<$<CONFIG:Release>:-s>)
endif()
