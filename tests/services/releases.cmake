# The release list and notes from a loopback release host.
tavrin_add_test(test_release_notes SOURCES test_release_notes.cpp LIBS tavrin_services TIMEOUT 60)
