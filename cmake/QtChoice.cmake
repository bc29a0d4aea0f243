# PADX42_QT: the Qt the tree is built with, 5 or 6; -DPADX42_QT=5 or 6 chooses either on any
# release where it is installed. The default is Qt 5 on every release, as in scripts/lib/common.sh
# (padx42_default_qt, which scripts/setup installs for): Debian 12's Qt 6 is 6.4, whose tray does
# not follow a host that comes after the first icon, and on Debian 13's Qt 6.8 the memory that
# unfinished handshakes cost the service is still over its bound. See the README (Qt 6).
set(PADX42_QT 5 CACHE STRING "The Qt to build with: 5 or 6")
set_property(CACHE PADX42_QT PROPERTY STRINGS 5 6)
if(NOT PADX42_QT MATCHES "^[56]$")
    message(FATAL_ERROR "PADX42_QT is ${PADX42_QT}: 5 or 6")
endif()
