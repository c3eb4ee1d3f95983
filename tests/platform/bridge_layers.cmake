# Layers under the bridge engine: the socket layer (with the listener's safe
# close) and keep-alive, including the keep-alive routine that sits on them.
vantrel_add_test(bridge_socket_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_socket_test.cpp
  LIBS vantrel_platform
  LABELS threaded)

vantrel_add_test(bridge_keepalive_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_keepalive_test.cpp
  LIBS vantrel_bridge)

# The proxy name's lookup: the lookups that callers share, through a stand-in
# resolver; and (POSIX only: Windows asks its own DNS client) the system's
# lookup against a scripted name server.
vantrel_add_test(bridge_lookup_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_lookup_test.cpp
  LIBS vantrel_platform
  LABELS threaded)

if(NOT WIN32)
  vantrel_add_test(bridge_resolver_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_resolver_test.cpp
    LIBS vantrel_platform
    LABELS threaded)
endif()
