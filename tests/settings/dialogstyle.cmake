tavrin_add_test(test_dialogstyle SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dialogstyle.cpp LIBS tavrin_settings TIMEOUT 120)
