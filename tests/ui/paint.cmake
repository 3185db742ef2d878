# A window's store made anew is written across turns before it is painted.
tavrin_add_test(test_backing_store_warmup SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backing_store_warmup.cpp LIBS tavrin_ui TIMEOUT 120)
