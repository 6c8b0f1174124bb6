# Install rules and the Debian package. Only the two programs and their desktop files are installed;
# test tools and tests have no install rules.
# polkit reads actions from this one directory, whatever the prefix (DESTDIR still applies).
set(PELLORA_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions CACHE PATH "Where polkit reads its actions")
set(pellora_core_dir "${CMAKE_INSTALL_LIBEXECDIR}/pellora")

install(TARGETS pellora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pellora-core RUNTIME DESTINATION ${pellora_core_dir})

# The desktop file and the polkit action name absolute installed paths. They are written at install
# time, so `cmake --install --prefix` and the package (prefix /usr) each get their own.
set(pellora_installed ${CMAKE_BINARY_DIR}/installed)
install(CODE "
  set(PELLORA_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pellora\")
  set(PELLORA_INSTALLED_CORE \"\${CMAKE_INSTALL_PREFIX}/${pellora_core_dir}/pellora-core\")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/org.pellora.client.desktop.in
    ${pellora_installed}/org.pellora.client.desktop @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/org.pellora.client.policy.in
    ${pellora_installed}/org.pellora.client.policy @ONLY)
")
install(FILES ${pellora_installed}/org.pellora.client.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pellora_installed}/org.pellora.client.policy DESTINATION ${PELLORA_POLKIT_ACTIONS_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/tray/icons/icon.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps RENAME pellora.png)
# The desktop finds the scheme's handler through the applications cache. A staged install (DESTDIR,
# the package) leaves that to whoever installs it: dpkg's triggers for the package.
install(CODE "
  if(NOT DEFINED ENV{DESTDIR})
    execute_process(COMMAND update-desktop-database -q \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications)
    execute_process(COMMAND gtk-update-icon-cache -q -t \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pellora <support@pellora.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pellora VPN client")
set(CPACK_PACKAGE_DESCRIPTION "Desktop VPN client with its own WireGuard engine, multipath bonding and an ad blocker.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Libraries come from dpkg-shlibdeps; the programs the core and the window start are named here:
# ip, iptables/ip6tables, pkexec, certutil, update-ca-certificates, gsettings, xdg-open.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "iproute2, iptables, pkexec, libnss3-tools, ca-certificates, libglib2.0-bin, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-resolved, gnome-keyring")
# Only what is built here goes in, whatever else the build tree holds.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
