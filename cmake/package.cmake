# Install rules and the Debian package (cpack -G DEB, or scripts/package). Only the program,
# its menu entry, the theme's icons for the menu and the copyright file are installed: the
# program carries its pages and window icons compiled in, so it runs from wherever it is
# installed.
include(GNUInstallDirs)

set(QUILBY_APP_ID app.quilby.sync)
set(QUILBY_PACKAGE_DESCRIPTION "Sends your quilby Ledger addon file to quilby.app after you play.")

# The program is defined after the cmake/ fragments are read.
cmake_language(DEFER CALL install TARGETS quilby-sync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The menu entry names the program by its installed path, which is known only when installing
# (cmake --install --prefix, and cpack, which installs under DESTDIR with its own prefix).
install(CODE "
  set(QUILBY_DESKTOP_TEMPLATE [[${CMAKE_CURRENT_LIST_DIR}/${QUILBY_APP_ID}.desktop.in]])
  set(QUILBY_DESKTOP_WORK [[${CMAKE_BINARY_DIR}/desktop-entry/${QUILBY_APP_ID}.desktop]])
  set(QUILBY_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(QUILBY_APPLICATIONS_DIR [[${CMAKE_INSTALL_DATADIR}/applications]])
  set(QUILBY_DESCRIPTION [[${QUILBY_PACKAGE_DESCRIPTION}]])
  include([[${CMAKE_CURRENT_LIST_DIR}/tools/install_desktop_entry.cmake]])")

# Who holds the rights to what the program carries: its own code, the JSON library compiled
# into it and the root certificates embedded in it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quilby-uploader)

# The theme's 2x folder of a size is "<size>@2".
foreach(icon 32x32:32x32 128x128:128x128 128x128@2x:128x128@2)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 source)
  list(GET icon 1 folder)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${source}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps
          RENAME ${QUILBY_APP_ID}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilby-uploader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${QUILBY_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The upload key lives in a Secret Service, which one of these provides; xdg-open opens the
# site's pages and the link page in the browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager | keepassxc, xdg-utils")
# GNOME shows no tray icons without this extension. Only suggested: it brings GNOME Shell along.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-shell-extension-appindicator)
# The package names no authors; the field is required, so it carries the site's name.
set(QUILBY_PACKAGE_MAINTAINER "quilby.app" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILBY_PACKAGE_MAINTAINER})
include(CPack)
