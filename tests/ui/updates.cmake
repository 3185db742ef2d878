# The window's update check, prompts, download states and overlay layout.
tavrin_add_test(test_mainwindow_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_updates.cpp
  LIBS tavrin_ui_fixtures PkgConfig::LIBZIP TIMEOUT 180)
