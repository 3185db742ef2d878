# The console's update and release-notes commands against a loopback
# release host serving packages built in the test.
tavrin_add_test(test_console_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_updates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB PkgConfig::LIBZIP TIMEOUT 180)
