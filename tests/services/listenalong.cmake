# Listen-along: the host over raw sockets, and host and client together on
# loopback with an engine each.
tavrin_add_test(test_listenalong_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_listenalong_host.cpp
  LIBS tavrin_services TIMEOUT 180)
tavrin_add_test(test_listenalong_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_listenalong_client.cpp
  LIBS tavrin_services TIMEOUT 180)
