# The tag editor's save path through the window: only what the listener
# changed is written.
tavrin_add_test(test_window_tag_edits SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_tag_edits.cpp
  LIBS tavrin_ui_fixtures PkgConfig::TAGLIB TIMEOUT 240)
