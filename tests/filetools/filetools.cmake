# The tag and file tools and the playlist module, over real TagLib and the
# ffmpeg command line.
tavrin_add_test(test_playlists SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_playlists.cpp
  LIBS tavrin_filetools TIMEOUT 60)
tavrin_add_test(test_tag_tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tag_tools.cpp
  LIBS tavrin_filetools PkgConfig::TAGLIB TIMEOUT 180)
tavrin_add_test(test_file_tools SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_file_tools.cpp
  LIBS tavrin_filetools TIMEOUT 300)
# Some hundred ffmpeg runs: slow on a loaded machine (nine minutes with
# every core busy twice over).
tavrin_add_test(test_verify SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_verify.cpp
  LIBS tavrin_filetools TIMEOUT 900)
tavrin_add_test(test_tag_edits SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tag_edits.cpp
  LIBS tavrin_filetools PkgConfig::TAGLIB TIMEOUT 300)
# Tag edits on a full disk, by other users and over files with a second
# name; as root where ownership must change hands (skipped otherwise).
tavrin_add_test(test_tag_edit_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tag_edit_faults.cpp
  LIBS tavrin_filetools TIMEOUT 300)
