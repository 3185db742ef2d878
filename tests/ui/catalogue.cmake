tavrin_add_test(test_orvane_delegates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_orvane_delegates.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 120)
# The 20,000-release listing takes a minute or two under the sanitizers.
tavrin_add_test(test_window_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_catalogue.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 600 ENV QTEST_FUNCTION_TIMEOUT=600000)
