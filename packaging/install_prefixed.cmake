# Runs inside `cmake --install`: installs quillfen_src as
# quillfen_dir/quillfen_name (a folder under the prefix unless absolute),
# with every %%PREFIX%% replaced by this install's prefix. quillfen_type is
# PROGRAMS (mode 0755) or FILES (0644). file(INSTALL) honours DESTDIR.
file(READ "${quillfen_src}" text)
string(REPLACE "%%PREFIX%%" "${CMAKE_INSTALL_PREFIX}" text "${text}")
file(WRITE "${quillfen_work}/${quillfen_name}" "${text}")
if(IS_ABSOLUTE "${quillfen_dir}")
  set(dest "${quillfen_dir}")
else()
  set(dest "${CMAKE_INSTALL_PREFIX}/${quillfen_dir}")
endif()
if(quillfen_type STREQUAL "PROGRAMS")
  set(type PROGRAM)
else()
  set(type FILE)
endif()
file(INSTALL DESTINATION "${dest}" TYPE ${type} FILES "${quillfen_work}/${quillfen_name}")
