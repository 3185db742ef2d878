# The console's cd command over the fake drive.
if(TARGET tavrin_fakedrive AND TARGET tavrin_filetools)
  tavrin_add_test(test_console_cd SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_console_cd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/ConsoleFixture.h
    LIBS tavrin_console tavrin_fakedrive PkgConfig::TAGLIB TIMEOUT 120)
endif()
