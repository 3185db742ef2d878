# On a screen of 3840 x 2160, which the offscreen platform reads from a file:
# pictures are read and fitted at the size that screen needs. The sanitizer
# holds freed memory back in a smaller quarantine here: each 33 MB picture
# freed would otherwise soon make it recycle hundreds of megabytes in one
# go, on whichever turn of the loop that falls, and the turns are what this
# test measures.
tavrin_add_test(test_settings_background_cost SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_background_cost.cpp
  LIBS tavrin_ui_fixtures TIMEOUT 300
  ENV "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_LIST_DIR}/screen-3840x2160.json"
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=0:quarantine_size_mb=16")
