tavrin_add_test(test_console_catalogue SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB TIMEOUT 120)
