# The window's Last.fm calls against a loopback endpoint.
tavrin_add_test(test_mainwindow_online SOURCES test_mainwindow_online.cpp LIBS tavrin_ui_fixtures TIMEOUT 120)
