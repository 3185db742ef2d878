tavrin_add_test(test_playing_file_removed SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_playing_file_removed.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 300)
