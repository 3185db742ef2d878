# Update checks, package checks and the installation scripts (run for real).
tavrin_add_test(test_updates SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_updates.cpp
  LIBS tavrin_services PkgConfig::LIBZIP Qt6::Network TIMEOUT 300)
