# The 20,000-release listing takes a minute or two under the sanitizers.
tavrin_add_test(test_console_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB TIMEOUT 600 ENV QTEST_FUNCTION_TIMEOUT=600000)
