# The CD tools: track building, names, dialogs and the rip run over the fake
# drive.
tavrin_add_test(test_cd_tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cd_tools.cpp
  LIBS tavrin_filetools PkgConfig::TAGLIB TIMEOUT 120)
if(TARGET tavrin_fakedrive)
  tavrin_add_test(test_cd_rip_run SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cd_rip_run.cpp
    LIBS tavrin_filetools tavrin_fakedrive PkgConfig::FFMPEG TIMEOUT 180)
  target_include_directories(test_cd_rip_run PRIVATE ${PROJECT_SOURCE_DIR}/tests/discwright)
endif()
