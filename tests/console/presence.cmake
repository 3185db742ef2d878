# The console's rich presence against a fake IPC peer.
tavrin_add_test(test_console_presence SOURCES test_console_presence.cpp ConsoleFixture.cpp ConsoleFixture.h
  LIBS tavrin_console PkgConfig::TAGLIB TIMEOUT 120)
