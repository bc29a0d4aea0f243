# Installation and the Debian package (cpack -G DEB). Included from the top-level CMakeLists.txt
# after every target exists; the targets' own install() rules sit beside them (app/,
# virtualpad/, clients/cli/). What goes where:
#   /usr/bin/padx42                      the launcher: a private copy per user, then runs it
#   /usr/lib/padx42/padx42               the service, read-only
#   /usr/lib/padx42/padx42-page          a page on the command line
#   /usr/lib/padx42/virtualpad/          the virtual pad: preload library, vpad-run, vpadctl, the
#                                        pad window; its own package, padx42-virtualpad
#   /usr/lib/udev/rules.d/70-padx42.rules   the user at the seat may open the pad
#   /etc/xdg/autostart/padx42.desktop    starts it at log-in
#   /usr/share/applications, icons, man, doc
#   /etc/padx42/padx42.conf              the administrator's settings, the build's in comments
#   /usr/lib/padx42/padx42-portd         the port keeper, and its units in /usr/lib/systemd/system
#                                        (padx42-portd.socket, padx42-portd.service); postinst
#                                        enables the socket, and starts it once the port is free
#                                        (/usr/lib/padx42/padx42-portd-takeover)
# The browser policies (/etc/chromium/policies/managed/padx42.json, and the same for Chrome in
# /etc/opt/chrome and Edge in /etc/opt/edge) are no files of the package: postinst writes them
# from /etc/padx42/padx42.conf (padx42 --write-browser-policies), postrm removes them.
include(${CMAKE_CURRENT_LIST_DIR}/udev-ids.cmake)
padx42_usb_id_hex(PADX42_UDEV_VENDOR "${PADX42_VENDOR_ID}")
padx42_usb_id_hex(PADX42_UDEV_PRODUCT "${PADX42_PRODUCT_ID}")

set(PADX42_PACKAGE_VERSION "" CACHE STRING
    "Version of the Debian package; empty: the project version (${PROJECT_VERSION})")
set(PADX42_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
set(PADX42_PACKAGE_MAINTAINER "padx42 maintainers <maintainers@padx42.example.com>" CACHE STRING
    "Maintainer field of the Debian package")
if(PADX42_PACKAGE_VERSION)
    set(_padx42_version "${PADX42_PACKAGE_VERSION}")
else()
    set(_padx42_version "${PROJECT_VERSION}")
endif()

set(_src ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})
set(_script_perms FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(_data_perms PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

configure_file(${_src}/70-padx42.rules.in ${_out}/70-padx42.rules @ONLY)
configure_file(${_src}/postinst.in ${_out}/postinst @ONLY ${_script_perms})
configure_file(${_src}/postrm.in ${_out}/postrm @ONLY ${_script_perms})
set(_conffiles "/etc/xdg/autostart/padx42.desktop\n")

# The administrator's file, with the build's settings as its commented defaults.
string(REPLACE ";" ", " PADX42_CONF_ORIGINS "${PADX42_ORIGIN_LIST}")
if(PADX42_CONF_ORIGINS)
    set(PADX42_CONF_BUILT "which is:")
else()
    set(PADX42_CONF_BUILT "which is empty:")
endif()
if(PADX42_BROWSER_POLICY)
    set(PADX42_CONF_POLICIES true)
else()
    set(PADX42_CONF_POLICIES false)
endif()
configure_file(${_src}/padx42.conf.in ${_out}/padx42.conf @ONLY)
install(FILES ${_out}/padx42.conf DESTINATION /etc/padx42 ${_data_perms})
string(APPEND _conffiles "/etc/padx42/padx42.conf\n")
file(WRITE ${_out}/conffiles "${_conffiles}")

set(CPACK_DEBIAN_PACKAGE_VERSION "${_padx42_version}-${PADX42_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PADX42_PACKAGE_MAINTAINER}")
string(TIMESTAMP PADX42_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_src}/changelog.in ${_out}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9 -n -c ${_out}/changelog.Debian
    OUTPUT_FILE ${_out}/changelog.Debian.gz RESULT_VARIABLE _gz)
execute_process(COMMAND gzip -9 -n -c ${_src}/padx42.1
    OUTPUT_FILE ${_out}/padx42.1.gz RESULT_VARIABLE _gz_man)
if(_gz OR _gz_man)
    message(FATAL_ERROR "gzip failed while preparing the package's documentation")
endif()

install(PROGRAMS ${_src}/padx42-launcher DESTINATION bin RENAME padx42)
install(FILES ${_src}/padx42.desktop DESTINATION share/applications ${_data_perms})
install(FILES ${PROJECT_SOURCE_DIR}/app/sign.png DESTINATION share/icons/hicolor/48x48/apps
    RENAME padx42.png ${_data_perms})
install(FILES ${_src}/padx42-autostart.desktop DESTINATION /etc/xdg/autostart
    RENAME padx42.desktop ${_data_perms})
install(FILES ${_out}/70-padx42.rules DESTINATION lib/udev/rules.d ${_data_perms})
install(FILES ${_src}/padx42-portd.socket ${_src}/padx42-portd.service
    DESTINATION lib/systemd/system ${_data_perms})
install(PROGRAMS ${_src}/padx42-portd-takeover DESTINATION lib/padx42)
# The copyright files name the Qt of the build. Qt 6's service links no part of Qt statically
# (its tray uses public API only), so its file has no paragraph for one.
file(READ ${_src}/copyright _copyright)
file(READ ${_src}/copyright-virtualpad _vcopyright)
if(PADX42_QT EQUAL 6)
    set(_qt5_libs " Qt 5 (libqt5core5a, libqt5gui5, libqt5widgets5, libqt5network5, libqt5dbus5,
 libqt5websockets5): LGPL-3 or GPL-2;")
    set(_qt6_libs " Qt 6 (libqt6core6 or libqt6core6t64, libqt6gui6, libqt6widgets6,
 libqt6network6, libqt6dbus6, libqt6websockets6): LGPL-3 or GPL-2;")
    set(_static_note " The service's executable, usr/lib/padx42/padx42, holds one part of Qt linked
 statically: see its paragraph below.
")
    string(FIND "${_copyright}" "${_qt5_libs}" _at_libs)
    string(FIND "${_copyright}" "${_static_note}" _at_note)
    string(FIND "${_copyright}" "\nFiles: usr/lib/padx42/padx42\n" _at_static)
    string(FIND "${_copyright}" "\nLicense: Expat\n Permission" _at_expat)
    string(FIND "${_copyright}" "\nLicense: LGPL-3\n" _at_lgpl)
    set(_vqt5_libs " Qt 5 (libqt5core5a, libqt5gui5, libqt5widgets5, libqt5websockets5): LGPL-3 or
 GPL-2;")
    set(_vqt6_libs " Qt 6 (libqt6core6 or libqt6core6t64, libqt6gui6, libqt6widgets6,
 libqt6websockets6): LGPL-3 or GPL-2;")
    string(FIND "${_vcopyright}" "${_vqt5_libs}" _at_vlibs)
    if(_at_libs LESS 0 OR _at_note LESS 0 OR _at_static LESS 0 OR _at_expat LESS _at_static
            OR _at_lgpl LESS _at_expat OR _at_vlibs LESS 0)
        message(FATAL_ERROR "packaging/copyright*: the Qt 5 text that the Qt 6 build replaces has changed")
    endif()
    # Everything before the static part's paragraph, then the Expat text, without LGPL-3's.
    string(SUBSTRING "${_copyright}" 0 ${_at_static} _head)
    math(EXPR _expat_length "${_at_lgpl} - ${_at_expat}")
    string(SUBSTRING "${_copyright}" ${_at_expat} ${_expat_length} _expat)
    set(_copyright "${_head}${_expat}")
    string(REPLACE "${_qt5_libs}" "${_qt6_libs}" _copyright "${_copyright}")
    string(REPLACE "${_static_note}" "" _copyright "${_copyright}")
    string(REPLACE "${_vqt5_libs}" "${_vqt6_libs}" _vcopyright "${_vcopyright}")
endif()
file(WRITE ${_out}/copyright "${_copyright}")
file(WRITE ${_out}/copyright-virtualpad "${_vcopyright}")
install(FILES ${_out}/copyright ${_out}/changelog.Debian.gz DESTINATION share/doc/padx42
    ${_data_perms})
install(FILES ${_out}/padx42.1.gz DESTINATION share/man/man1 ${_data_perms})

# The virtual pad's package: its files are installed by virtualpad/; its menu entry and docs here.
install(FILES ${_src}/padx42-virtualpad.desktop DESTINATION share/applications
    COMPONENT virtualpad ${_data_perms})
install(FILES ${_out}/changelog.Debian.gz DESTINATION share/doc/padx42-virtualpad
    COMPONENT virtualpad ${_data_perms})
# Its own copyright file: it links no part of Qt statically, as the service does.
install(FILES ${_out}/copyright-virtualpad DESTINATION share/doc/padx42-virtualpad
    RENAME copyright COMPONENT virtualpad ${_data_perms})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME padx42)
set(CPACK_PACKAGE_VENDOR "PADX 42")
set(CPACK_PACKAGE_VERSION "${_padx42_version}")
set(CPACK_PACKAGE_CONTACT "${PADX42_PACKAGE_MAINTAINER}")
# Each package's description: its first line is the synopsis. CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays CPack's default, or CPack would put one synopsis above both packages' texts.
set(CPACK_DEBIAN_PADX42_DESCRIPTION "signature pad service for web pages on this computer
padx42 sits in the system tray and lets a web page on the same computer take a
handwritten signature from a USB signature pad, over a WebSocket on
127.0.0.1:12349. It starts at log-in for every user; each user runs a private
copy, which keeps their last signature to themselves.
A simulated pad for web developers without the hardware comes in the
package padx42-virtualpad.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Two packages: padx42, the product, and padx42-virtualpad, which needs it.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL padx42 virtualpad)
set(CPACK_DEBIAN_PADX42_PACKAGE_NAME padx42)
set(CPACK_DEBIAN_VIRTUALPAD_PACKAGE_NAME padx42-virtualpad)
set(CPACK_DEBIAN_VIRTUALPAD_PACKAGE_DEPENDS "padx42 (= ${CPACK_DEBIAN_PACKAGE_VERSION})")
# Beside what the shared libraries need, a font that draws the Chinese desktop texts. With Qt 6,
# whose tray uses public API only, the libraries' packages are all; with Qt 5, the exact
# Qt whose private D-Bus tray icon the service carries (app/trayhosts.cpp) comes from
# dpkg-shlibdeps: Debian's Qt ties its private symbols (Qt_5_PRIVATE_API) to the qtbase-abi-X-Y-Z
# that its libqt5core5a (libqt5core5t64 on Debian 13) provides, so the service's use of them
# already names the Qt it was built with; naming it here too would list it twice. The package
# test checks that it is there, once. Qt's Wayland platform, for the icon and windows on a
# Wayland desktop without Xwayland.
set(CPACK_DEBIAN_PADX42_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-zenhei")
if(PADX42_QT EQUAL 6)
    set(CPACK_DEBIAN_PADX42_PACKAGE_RECOMMENDS "qt6-wayland")
else()
    set(CPACK_DEBIAN_PADX42_PACKAGE_RECOMMENDS "qtwayland5")
endif()
# GNOME has no tray of its own; the AppIndicator extension gives it one. Suggested, not
# recommended: it depends on GNOME Shell, which apt would then bring onto every other desktop.
set(CPACK_DEBIAN_PADX42_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_VIRTUALPAD_DESCRIPTION "simulated signature pad for padx42, for building web pages without one
A stand-in for the USB bus beneath padx42 (an LD_PRELOAD library in place
of libusb) with one simulated signature pad: padx42 --virtual-pad runs the
service on it. Pen input comes from its pad window, drawn on with the mouse,
or from padx42-vpadctl and recorded stroke files. For web developers and
tests; a signer's desk does not need it.")
set(CPACK_DEBIAN_PADX42_PACKAGE_CONTROL_EXTRA ${_out}/postinst ${_out}/postrm ${_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# /etc/xdg/autostart is outside the prefix: staged through DESTDIR like the rest.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
