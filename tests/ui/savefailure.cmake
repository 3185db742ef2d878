# Settings that cannot be saved: the window says so.
tavrin_add_test(test_window_save_failure SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_save_failure.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 180)
