# Window and dialog backgrounds, the GPU surface, the cover popup, notices
# and the settings preview.
tavrin_add_test(test_background_blur SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_background_blur.cpp LIBS tavrin_ui TIMEOUT 120)
# The filters test writes a camera-sized PNG row by row through zlib.
tavrin_add_test(test_background_filters SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_background_filters.cpp LIBS tavrin_ui_fixtures z TIMEOUT 120)
tavrin_add_test(test_cover_popup SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cover_popup.cpp LIBS tavrin_ui_fixtures TIMEOUT 180)
tavrin_add_test(test_appearance_preview SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_appearance_preview.cpp LIBS tavrin_ui_fixtures TIMEOUT 180)

# The GPU surface: offscreen (software at once) and, where xvfb-run exists,
# offscreen again with an X display reachable (a context can be made there,
# the surface still must not be), and once more on an X server with Mesa,
# where the GL path itself runs (it skips cleanly when no context can be made
# there either).
# Mesa's driver is unloaded before the leak check and its one-time
# allocations cannot be told apart by module there, so leaks are not checked
# in that run.
tavrin_add_test(test_gpu_background SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gpu_background.cpp LIBS tavrin_ui_fixtures TIMEOUT 120)
find_program(TAVRIN_XVFB_RUN xvfb-run)
if(TAVRIN_XVFB_RUN)
  add_test(NAME test_gpu_background_xvfb
    COMMAND ${TAVRIN_XVFB_RUN} -a -s "-screen 0 1280x800x24" $<TARGET_FILE:test_gpu_background>)
  # Two xvfb-run -a started at once can pick the same display number.
  set_tests_properties(test_gpu_background_xvfb PROPERTIES TIMEOUT 120 RESOURCE_LOCK xvfb
    ENVIRONMENT "${TAVRIN_TEST_ENV};QT_QPA_PLATFORM=xcb;LIBGL_ALWAYS_SOFTWARE=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=0")
  add_test(NAME test_gpu_background_offscreen_display
    COMMAND ${TAVRIN_XVFB_RUN} -a -s "-screen 0 1280x800x24" $<TARGET_FILE:test_gpu_background>)
  set_tests_properties(test_gpu_background_offscreen_display PROPERTIES TIMEOUT 120 RESOURCE_LOCK xvfb
    ENVIRONMENT "${TAVRIN_TEST_ENV};QT_QPA_PLATFORM=offscreen;LIBGL_ALWAYS_SOFTWARE=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:strict_string_checks=0")
endif()
