# The console's playlists over the shared playlist module.
tavrin_add_test(test_console_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_playlists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB TIMEOUT 120)
