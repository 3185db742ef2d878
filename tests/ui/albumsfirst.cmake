# The window's start over a library the scan cache knows.
tavrin_add_test(test_window_albums_first SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_albums_first.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 180)
