tavrin_add_test(test_orvane_delegates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_orvane_delegates.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 120)
