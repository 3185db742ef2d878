tavrin_add_test(test_lyrics_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lyrics_window.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
