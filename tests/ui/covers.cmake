tavrin_add_test(test_cover_loading SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cover_loading.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
