tavrin_add_test(test_settings_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_window.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
