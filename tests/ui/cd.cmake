# The audio CD in the window over the fake drive.
if(TARGET tavrin_fakedrive AND TARGET tavrin_filetools)
  tavrin_add_test(test_mainwindow_cd SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mainwindow_cd.cpp
    LIBS tavrin_ui_fixtures tavrin_fakedrive TIMEOUT 180)
endif()
