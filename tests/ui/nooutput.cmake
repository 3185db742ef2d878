tavrin_add_test(test_window_no_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_no_output.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 300)
