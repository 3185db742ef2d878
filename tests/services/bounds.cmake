# Every reply the services read whole, against loopback servers whose
# replies never end or trickle.
tavrin_add_test(test_reply_bounds SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_reply_bounds.cpp
  LIBS tavrin_services TIMEOUT 300)
