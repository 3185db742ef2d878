# The listen-along host under load; it starts itself again as the host
# process, through the same host mode as the loopback test.
add_executable(bench_listenalong ${CMAKE_CURRENT_LIST_DIR}/bench_listenalong.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/AudioFixtures.cpp)
target_include_directories(bench_listenalong PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/tests/services)
target_link_libraries(bench_listenalong PRIVATE tavrin_services Qt6::Core Qt6::Network)
