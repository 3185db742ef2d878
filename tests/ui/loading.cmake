tavrin_add_test(test_window_loading SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_loading.cpp
  LIBS tavrin_ui_fixtures)
