# Part of `cmake --install` (and of cpack): writes the systemd units for the prefix being installed
# to and installs them with the example settings file, the instances' settings directory and the
# logrotate snippet. Variables come from packaging/CMakeLists.txt.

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
set(staging "${TAMSEL_PACKAGING_BINARY}/install/${where}")

# Two units from one source: tamsel-proxy.service reads the settings file of /etc/default, and
# each instance of the template tamsel-proxy@.service (tamsel-proxy@NAME) reads its own
# /etc/tamsel-proxy/NAME.conf and writes its logs to a directory of its own.
set(UNIT_ABOUT "# TamselProxy as a system service. Options come from ${etc}/default/tamsel-proxy; the
# proxy does not start until OPTIONS there names an outgoing address (-ip or -if).")
set(UNIT_DESCRIPTION "TamselProxy forward proxy (HTTP and CONNECT) from one outgoing address")
set(UNIT_SETTINGS "-${etc}/default/tamsel-proxy")
set(UNIT_LOGS "tamsel-proxy")
configure_file("${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.service.in"
               "${staging}/tamsel-proxy.service" @ONLY)

set(UNIT_ABOUT "# One TamselProxy of several on this host, each with its own listen and outgoing address:
# tamsel-proxy@NAME reads ${etc}/tamsel-proxy/NAME.conf (the variables of
# ${etc}/default/tamsel-proxy) and does not start without it.
#   systemctl enable --now tamsel-proxy@vpn tamsel-proxy@lan")
set(UNIT_DESCRIPTION "TamselProxy forward proxy %i (settings in ${etc}/tamsel-proxy/%i.conf)")
set(UNIT_SETTINGS "${etc}/tamsel-proxy/%i.conf")
set(UNIT_LOGS "tamsel-proxy-%i")
configure_file("${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.service.in"
               "${staging}/tamsel-proxy@.service" @ONLY)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAMSEL_UNITDIR}" TYPE FILE
     FILES "${staging}/tamsel-proxy.service" "${staging}/tamsel-proxy@.service")
file(INSTALL DESTINATION "${etc}/default" TYPE FILE
     FILES "${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.default" RENAME tamsel-proxy)
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE
     FILES "${TAMSEL_PACKAGING_SOURCE}/tamsel-proxy.logrotate" RENAME tamsel-proxy)
# The manual page and the changelog, compressed as Debian's policy asks.
foreach(doc tamsel-proxy.1 changelog)
  execute_process(COMMAND gzip -9n -c "${TAMSEL_PACKAGING_BINARY}/doc/${doc}"
                  OUTPUT_FILE "${staging}/${doc}.gz" RESULT_VARIABLE gzipped)
  if(NOT gzipped EQUAL 0)
    message(FATAL_ERROR "gzip ${doc}: ${gzipped}")
  endif()
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAMSEL_MANDIR}/man1" TYPE FILE
     FILES "${staging}/tamsel-proxy.1.gz")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TAMSEL_DOCDIR}" TYPE FILE
     FILES "${staging}/changelog.gz")
# The instances' settings directory, empty: each NAME.conf in it is the administrator's.
file(MAKE_DIRECTORY "${staging}/tamsel-proxy")
file(INSTALL DESTINATION "${etc}" TYPE DIRECTORY FILES "${staging}/tamsel-proxy")
file(REMOVE_RECURSE "${staging}")
