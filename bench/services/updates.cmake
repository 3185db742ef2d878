# A 300 MB update package fetched from loopback, checked and unpacked,
# against unzip -q on the same package.
add_executable(bench_updates ${CMAKE_CURRENT_LIST_DIR}/bench_updates.cpp)
target_include_directories(bench_updates PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_updates PRIVATE tavrin_services PkgConfig::LIBZIP Qt6::Core Qt6::Network)
