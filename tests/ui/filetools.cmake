# The window's tag and file tools and its playlists page.
tavrin_add_test(test_window_filetools SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_filetools.cpp
  LIBS tavrin_ui_fixtures PkgConfig::TAGLIB TIMEOUT 240)
tavrin_add_test(test_window_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_playlists.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 240)
