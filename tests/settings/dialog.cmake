tavrin_add_test(test_settings_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_frame.cpp
  LIBS tavrin_settings TIMEOUT 120)
tavrin_add_test(test_settings_pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_pages.cpp
  LIBS tavrin_settings TIMEOUT 120)
tavrin_add_test(test_settings_integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_integration.cpp
  LIBS tavrin_settings TIMEOUT 120)
tavrin_add_test(test_settings_maintenance SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_maintenance.cpp
  LIBS tavrin_settings TIMEOUT 120)
tavrin_add_test(test_settings_skins SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_settings_skins.cpp
  LIBS tavrin_settings TIMEOUT 120)
tavrin_add_test(test_dsp_panel SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dsp_panel.cpp
  LIBS tavrin_settings TIMEOUT 120)
