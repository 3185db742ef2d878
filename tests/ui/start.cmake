# The window at start: its store written across turns before it is painted,
# and its widgets styled once.
tavrin_add_test(test_window_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_start.cpp LIBS tavrin_ui_fixtures TIMEOUT 120)
