# PADX42_QT: the Qt the tree is built with, 5 or 6; -DPADX42_QT=5 or 6 chooses either on any
# release where it is installed. The default is the release's, as in scripts/lib/common.sh
# (padx42_default_qt, which scripts/setup installs for): Qt 6 on Debian 13, Qt 5 elsewhere.
# Debian 12's Qt 6 is 6.4, whose tray does not follow a host that comes after the first icon. On
# Debian 13, Qt 5 has had its last open-source release and Plasma runs on Qt 6; Qt 6 costs the
# service some 6 MB more once its first page has come (Qt 6 sets up TLS for every QWebSocket,
# which no public API avoids: tests/e2e/BLACKLIST). See docs/development.md (Qt 6).
set(_padx42_default_qt 5)
if(EXISTS /etc/debian_version)
    file(STRINGS /etc/debian_version _padx42_debian LIMIT_COUNT 1)
    if(_padx42_debian MATCHES "^13([.]|$)")
        set(_padx42_default_qt 6)
    endif()
endif()
set(PADX42_QT ${_padx42_default_qt} CACHE STRING "The Qt to build with: 5 or 6")
set_property(CACHE PADX42_QT PROPERTY STRINGS 5 6)
if(NOT PADX42_QT MATCHES "^[56]$")
    message(FATAL_ERROR "PADX42_QT is ${PADX42_QT}: 5 or 6")
endif()
