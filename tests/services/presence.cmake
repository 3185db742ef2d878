# Rich presence against a fake IPC peer and a loopback cover service.
tavrin_add_test(test_discord_presence SOURCES test_discord_presence.cpp
  LIBS tavrin_services TIMEOUT 120)
tavrin_add_test(test_discord_covers SOURCES test_discord_covers.cpp
  LIBS tavrin_services TIMEOUT 120)
