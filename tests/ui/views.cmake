tavrin_add_test(test_views SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_views.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
