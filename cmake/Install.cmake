# The installed program: one folder, PREFIX/lib/pelora-tessaro, that holds
# everything it needs and that an update replaces whole:
#   bin/pelora-tessaro, bin/libpelora-tessaro-desktop.so (found beside the
#   executable), share/applications/pelora-tessaro.desktop.in (the desktop
#   entry, completed by scripts/install), share/icons/hicolor/<size>/apps/
#   pelora-tessaro.png (the program's icon at 32, 128 and 256 pixels, which
#   the entry names and scripts/install puts into the user's icon theme),
#   VERSION (the version, one line).
# scripts/install adds the launcher link and the desktop entry around it;
# an update archive is a gzip-compressed tar of this folder.
set(TESSARO_INSTALL_FOLDER lib/pelora-tessaro)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/VERSION CONTENT "${TESSARO_VERSION}\n")

install(TARGETS pelora-tessaro RUNTIME DESTINATION ${TESSARO_INSTALL_FOLDER}/bin)
install(TARGETS pelora-tessaro-desktop LIBRARY DESTINATION ${TESSARO_INSTALL_FOLDER}/bin)
install(FILES ${CMAKE_BINARY_DIR}/install/VERSION DESTINATION ${TESSARO_INSTALL_FOLDER})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelora-tessaro.desktop.in
        DESTINATION ${TESSARO_INSTALL_FOLDER}/share/applications)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${file} RENAME pelora-tessaro.png
          DESTINATION ${TESSARO_INSTALL_FOLDER}/share/icons/hicolor/${size}/apps)
endforeach()
