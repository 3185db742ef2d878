# Settings that cannot be saved: the console says so.
tavrin_add_test(test_console_save_failure SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_save_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB TIMEOUT 120)
