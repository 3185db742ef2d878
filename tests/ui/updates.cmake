# The window's update check, prompts, download states and overlay layout.
tavrin_add_test(test_mainwindow_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_updates.cpp
  LIBS tavrin_ui_fixtures PkgConfig::LIBZIP TIMEOUT 180)

# Not a test: the harness for trying the update path by hand under Xvfb. It
# serves a release and a package on loopback and runs the real console or
# window over a given install folder.
add_executable(try_updates ${CMAKE_CURRENT_LIST_DIR}/try_updates.cpp)
target_link_libraries(try_updates PRIVATE tavrin_ui tavrin_console tavrin_testsupport PkgConfig::LIBZIP)
