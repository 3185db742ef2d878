# Last.fm signing, bodies and request rules against a loopback endpoint.
tavrin_add_test(test_lastfm SOURCES test_lastfm.cpp LIBS tavrin_services TIMEOUT 60)
