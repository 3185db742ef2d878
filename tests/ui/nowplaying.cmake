tavrin_add_test(test_nowplaying SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_nowplaying.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 300)
