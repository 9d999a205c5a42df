# Part of `cmake --install` (and of cpack): writes the systemd unit for the prefix being installed
# to and installs it with the example settings file. Variables come from packaging/CMakeLists.txt.

# GNUInstallDirs' rule for the system configuration directory: /etc for the prefixes / and /usr.
if(CMAKE_INSTALL_PREFIX MATCHES "^/*(usr/*)?$")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${TAMSEL_BINDIR}")
set(SYSCONFDIR "${etc}")
# One place per destination: installs into other prefixes (cpack's included) may run at once.
string(MD5 where "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${TAMSEL_PACKAGING_BINARY}/install/${where}/tamsel-proxy.service")
configure_file("${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.service.in" "${unit}" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAMSEL_UNITDIR}" TYPE FILE FILES "${unit}")
file(INSTALL DESTINATION "${etc}/default" TYPE FILE
     FILES "${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.default" RENAME tamsel-proxy)
file(REMOVE_RECURSE "${TAMSEL_PACKAGING_BINARY}/install/${where}")
