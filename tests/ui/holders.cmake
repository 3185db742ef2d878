tavrin_add_test(test_rescan_holders SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rescan_holders.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
