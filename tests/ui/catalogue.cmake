tavrin_add_test(test_orvane_delegates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_orvane_delegates.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 120)
# The 20,000-release listing takes a minute or two under the sanitizers.
tavrin_add_test(test_window_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_catalogue.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 600 ENV QTEST_FUNCTION_TIMEOUT=600000)

# Not a test: the harness for trying the catalogue by hand under Xvfb. It
# serves 20,000 releases on loopback and runs the real console or window
# over a given install folder.
add_executable(try_catalogue ${CMAKE_CURRENT_LIST_DIR}/try_catalogue.cpp)
target_link_libraries(try_catalogue PRIVATE tavrin_ui tavrin_console tavrin_testsupport)
