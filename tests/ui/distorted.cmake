tavrin_add_test(test_distorted_mode SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_distorted_mode.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 120)
