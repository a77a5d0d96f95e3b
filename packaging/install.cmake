# What `cmake --install` puts where, in two components that become the two Debian packages:
# `cli` (flashfeeder-cli: the command-line programs, device access, manuals, completions, the
# station service; no Qt) and `gui` (flashfeeder: the window and its desktop integration).
include(GNUInstallDirs)

# udev and systemd read /usr/lib and /etc, never /usr/local.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(default_rules_dir "/usr/lib/udev/rules.d")
    set(default_units_dir "/usr/lib/systemd/system")
else()
    set(default_rules_dir "/etc/udev/rules.d")
    set(default_units_dir "/etc/systemd/system")
endif()
set(FLASHFEEDER_UDEV_RULES_DIR "${default_rules_dir}" CACHE PATH "Where the udev rule is installed")
set(FLASHFEEDER_SYSTEMD_UNITS_DIR "${default_units_dir}" CACHE PATH "Where the station service is installed")
set(FLASHFEEDER_ACCESS_GROUP "plugdev" CACHE STRING "Group whose members may open the bridges")
# The permission hint names the rule where it is installed.
target_compile_definitions(ff_device PRIVATE
    FLASHFEEDER_UDEV_RULE_PATH="${FLASHFEEDER_UDEV_RULES_DIR}/70-flashfeeder-ftdi.rules"
    FLASHFEEDER_ACCESS_GROUP="${FLASHFEEDER_ACCESS_GROUP}")

set(doc_dir_cli ${CMAKE_INSTALL_DATADIR}/doc/flashfeeder-cli)
set(doc_dir_gui ${CMAKE_INSTALL_DATADIR}/doc/flashfeeder)

# Manual pages and the changelog, compressed as Debian wants them.
set(compressed_files "")
function(flashfeeder_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9n -c ${source} > ${output}
        DEPENDS ${source} COMMENT "Compressing ${source}")
    set(compressed_files ${compressed_files} ${output} PARENT_SCOPE)
endfunction()
set(pack_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pack_dir})
foreach(page flashfeeder flashfeeder-cli flashfeeder-image)
    flashfeeder_gzip(${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.1 ${pack_dir}/${page}.1.gz)
endforeach()
flashfeeder_gzip(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${pack_dir}/changelog.gz)
add_custom_target(packaging_files ALL DEPENDS ${compressed_files})

# The command-line programs' message catalogues, compiled into the build tree's locale/ folder
# (FLASHFEEDER_LOCALEDIR points a program there before it is installed).
find_program(MSGFMT msgfmt REQUIRED)
set(locale_dir ${CMAKE_CURRENT_BINARY_DIR}/locale)
set(catalogues "")
foreach(language ru)
    set(mo ${locale_dir}/${language}/LC_MESSAGES/flashfeeder-cli.mo)
    add_custom_command(OUTPUT ${mo}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${locale_dir}/${language}/LC_MESSAGES
        COMMAND ${MSGFMT} --check -o ${mo} ${CMAKE_CURRENT_SOURCE_DIR}/po/${language}.po
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/po/${language}.po COMMENT "Compiling the ${language} messages")
    list(APPEND catalogues ${mo})
    install(FILES ${mo} DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${language}/LC_MESSAGES COMPONENT cli)
endforeach()
add_custom_target(message_catalogues ALL DEPENDS ${catalogues})
foreach(program flashfeeder-cli flashfeeder-image)
    target_compile_definitions(${program} PRIVATE FLASHFEEDER_LOCALEDIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")
endforeach()

# --- flashfeeder-cli
install(TARGETS flashfeeder-cli flashfeeder-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
install(FILES packaging/70-flashfeeder-ftdi.rules DESTINATION ${FLASHFEEDER_UDEV_RULES_DIR} COMPONENT cli)
install(FILES packaging/flashfeeder-station@.service DESTINATION ${FLASHFEEDER_SYSTEMD_UNITS_DIR} COMPONENT cli)
install(FILES ${pack_dir}/flashfeeder-cli.1.gz ${pack_dir}/flashfeeder-image.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
install(FILES packaging/completions/flashfeeder-cli packaging/completions/flashfeeder-image
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
install(FILES packaging/completions/_flashfeeder-cli packaging/completions/_flashfeeder-image
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
install(FILES packaging/completions/flashfeeder-cli.fish packaging/completions/flashfeeder-image.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT cli)
install(FILES packaging/copyright ${pack_dir}/changelog.gz DESTINATION ${doc_dir_cli} COMPONENT cli)
# The JSON event reference, the exit codes, the station and the records, where a station's
# administrator finds them without the sources.
install(FILES docs/cli.md docs/station.md docs/records.md DESTINATION ${doc_dir_cli} COMPONENT cli)
# Something to try a station with before a device is at hand: the simulated device's reference
# and its scenario files, beside the example settings.
install(FILES packaging/station-example.conf docs/simulated-device.md DESTINATION ${doc_dir_cli}/examples
        COMPONENT cli)
file(GLOB scenario_files ${CMAKE_CURRENT_SOURCE_DIR}/docs/scenarios/*.json)
install(FILES ${scenario_files} DESTINATION ${doc_dir_cli}/examples COMPONENT cli)
# The JSON Schemas of the events, /api/status, scenario files and station settings, for programs
# that read them.
file(GLOB schema_files ${CMAKE_CURRENT_SOURCE_DIR}/docs/schemas/*.schema.json)
install(FILES ${schema_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/flashfeeder/schemas COMPONENT cli)
install(FILES packaging/debian/flashfeeder-cli.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME flashfeeder-cli COMPONENT cli)

# --- flashfeeder (the window), when it is built
if(TARGET flashfeeder)
install(TARGETS flashfeeder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
install(FILES packaging/org.flashfeeder.flashfeeder.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
install(FILES packaging/org.flashfeeder.flashfeeder.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
install(FILES packaging/flashfeeder-firmware.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT gui)
install(FILES packaging/debian/flashfeeder.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME flashfeeder COMPONENT gui)
install(FILES packaging/flashfeeder.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
install(FILES ${pack_dir}/flashfeeder.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
install(FILES packaging/copyright ${pack_dir}/changelog.gz DESTINATION ${doc_dir_gui} COMPONENT gui)
endif()

# --- Debian packages: cpack -G DEB (scripts/package.sh)
set(CPACK_PACKAGE_NAME flashfeeder)
set(CPACK_PACKAGE_VENDOR "The flashfeeder developers")
set(CPACK_PACKAGE_CONTACT "The flashfeeder developers <developers@flashfeeder.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli gui)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME flashfeeder-cli)
# deb-systemd-invoke, used by the maintainer scripts, comes from init-system-helpers, which is
# essential and so not named.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "udev")
# Reload systemd and udev, stop and disable the stations on removal, restart them on upgrade.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line is the synopsis; cpack indents the rest as the extended description.
set(CPACK_DEBIAN_CLI_DESCRIPTION "write firmware into devices attached through an FTDI USB bridge
flashfeeder-cli writes firmware images into embedded devices programmed by
their resident loader, attached by USB through an FTDI USB-to-serial bridge:
one device, every device at once, or device after device on a production
line, with one exit code per outcome and JSON Lines output. flashfeeder-image
inspects and packs firmware images. Includes the udev rule that gives the
user at the seat and the group plugdev access to the bridges, and a systemd
service for unattended stations.")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME flashfeeder)
# The window system plugins are loaded at run time, so no library dependency names them: the X11
# (xcb) plugin is in libqt6gui6, the Wayland one in qt6-wayland. Qt's own Russian texts (its
# dialogs, buttons and the question before a file is replaced) are read at run time too.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "flashfeeder-cli (= ${PROJECT_VERSION}), libqt6gui6, qt6-translations-l10n")
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_GUI_DESCRIPTION "window that writes firmware into devices attached through FTDI bridges
Flash Feeder Studio finds a device as soon as it is plugged in, shows its
serial number and versions, checks that the image suits it, and writes the
flash sector by sector with progress and a time-stamped log. It can run
unattended, with tones and a large message line instead of message boxes.")
include(CPack)
