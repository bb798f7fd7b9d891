# What `cmake --install` puts where, and the Debian packages CPack makes of it
# (scripts/package):
#
#   lumora-server   Lumora, its man page and the systemd unit that runs it
#                   headless as the system user _lumora
#   lumora-console  LmAdmin with its desktop entry, icon and AppStream data
#   lumora-student  lmstudent with its desktop entry, icon and AppStream data,
#                   the lab's example defaults and an autostart entry to copy
#   lumora-tools    hxtool, stowbox and lmsim
#
# Every package carries the copyright file and the Debian changelog in
# /usr/share/doc/PACKAGE; man pages and changelogs are compressed as Debian
# wants them (gzip -9n, no time stamp, so that builds are reproducible).

set(LUMORA_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(LUMORA_PACKAGES server console student tools)
set(LUMORA_RELEASE_DATE "2026-12-13" CACHE STRING "The release date in the AppStream data")

# The programs of each package.
install(TARGETS Lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS LmAdmin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
install(TARGETS lmstudent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT student)
install(TARGETS hxtool stowbox_tool lmsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Compressed man pages and changelogs, made in the build folder.
set(generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated}/man)
set(compressed)
function(lumora_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND sh -c "gzip -9nc '${source}' > '${target}'"
    DEPENDS ${source} VERBATIM)
  set(compressed ${compressed} ${target} PARENT_SCOPE)
endfunction()
set(lumora_man_server Lumora)
set(lumora_man_console LmAdmin)
set(lumora_man_student lmstudent)
set(lumora_man_tools hxtool stowbox lmsim)
foreach(package ${LUMORA_PACKAGES})
  foreach(page ${lumora_man_${package}})
    lumora_gzip(${LUMORA_PACKAGING}/man/${page}.1 ${generated}/man/${page}.1.gz)
    install(FILES ${generated}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${package})
  endforeach()
endforeach()
lumora_gzip(${LUMORA_PACKAGING}/debian/changelog ${generated}/changelog.Debian.gz)
add_custom_target(lumora_packaging_files ALL DEPENDS ${compressed})
foreach(package ${LUMORA_PACKAGES})
  install(FILES ${LUMORA_PACKAGING}/debian/copyright ${generated}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumora-${package} COMPONENT ${package})
endforeach()

# The service. Debian 12 keeps the system's units in /lib/systemd/system.
set(LUMORA_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
install(FILES ${LUMORA_PACKAGING}/debian/lumora-server.service DESTINATION ${LUMORA_UNIT_DIR} COMPONENT server)

# The two desktop programs: entry, icon and AppStream data.
foreach(app Console Student)
  string(TOLOWER ${app} package)
  set(id com.example.Lumora.${app})
  configure_file(${LUMORA_PACKAGING}/desktop/${id}.metainfo.xml.in ${generated}/${id}.metainfo.xml @ONLY)
  install(FILES ${LUMORA_PACKAGING}/desktop/${id}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications
          COMPONENT ${package})
  install(FILES ${generated}/${id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT ${package})
  install(FILES ${LUMORA_PACKAGING}/desktop/lumora-logo.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
          RENAME ${id}.svg COMPONENT ${package})
endforeach()
# The lab's roll-out: the example defaults file and the autostart entry, for
# an administrator to copy to /etc/xdg/lumora/lumora.conf and
# /etc/xdg/autostart/ (docs/deploy.md).
install(FILES ${LUMORA_PACKAGING}/debian/lumora.conf.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/lumora-student/examples RENAME lumora.conf COMPONENT student)
install(FILES ${LUMORA_PACKAGING}/desktop/lmstudent-autostart.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lumora COMPONENT student)

# ---- The Debian packages ---------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VENDOR "The Lumora developers")
set(CPACK_PACKAGE_CONTACT "The Lumora developers <lumora@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.example.com/lumora")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${LUMORA_PACKAGES})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Lumora developers <lumora@example.com>")
set(CPACK_DEBIAN_PACKAGE_SOURCE lumora)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Files under /etc are none; the folders the packages share are the system's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME lumora-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
# The window needs Qt's platform plugins; the service runs without them.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "avahi-daemon, qt6-qpa-plugins")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "lumora-console")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${LUMORA_PACKAGING}/debian/lumora-server/postinst;${LUMORA_PACKAGING}/debian/lumora-server/prerm;${LUMORA_PACKAGING}/debian/lumora-server/postrm")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "classroom voice and screen server for a local network
Lumora lets a teacher talk to a class on the local network, show pictures
of the teacher's screen with the mouse pointer, hand the microphone to one
student and take it back, and read the students' questions.
.
This package holds the class server: its window for a teacher who runs it
on the own desktop, and a systemd service that runs it without a window
under a system user of its own, with its state in /var/lib/lumora. The
class is announced on the local network through Avahi (DNS-SD) so that
students find it without typing an address.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME lumora-console)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION education)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_RECOMMENDS "avahi-daemon, libnss-mdns, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SUGGESTS "lumora-server")
set(CPACK_COMPONENT_CONSOLE_DESCRIPTION
    "classroom voice and screen system - teacher's console
Lumora lets a teacher talk to a class on the local network, show pictures
of the teacher's screen with the mouse pointer, hand the microphone to one
student and take it back, and read the students' questions.
.
This package holds the teacher's console LmAdmin, which logs in to a
Lumora class server and lists the classes found on the local network.")

set(CPACK_DEBIAN_STUDENT_PACKAGE_NAME lumora-student)
set(CPACK_DEBIAN_STUDENT_PACKAGE_SECTION education)
set(CPACK_DEBIAN_STUDENT_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_STUDENT_PACKAGE_RECOMMENDS "avahi-daemon, libnss-mdns, pulseaudio | pipewire-pulse")
set(CPACK_COMPONENT_STUDENT_DESCRIPTION
    "classroom voice and screen system - student program
Lumora lets a teacher talk to a class on the local network, show pictures
of the teacher's screen with the mouse pointer, hand the microphone to one
student and take it back, and read the students' questions.
.
This package holds the student program lmstudent, which joins a class
found on the local network or at a typed address. A lab presets the class
for every user of a computer in /etc/xdg/lumora/lumora.conf.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lumora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "classroom voice and screen system - tools
Lumora lets a teacher talk to a class on the local network, show pictures
of the teacher's screen with the mouse pointer, hand the microphone to one
student and take it back, and read the students' questions.
.
This package holds the tools for administrators and developers: hxtool
turns the packets of the Halvex protocol into JSON and back, stowbox reads
and edits Lumora's settings files, and lmsim logs in a class of simulated
students to try out a server.")

include(CPack)
