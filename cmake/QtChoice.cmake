# PADX42_QT: the Qt the tree is built with, 5 or 6. Its default is the release's, by the same rule
# as scripts/lib/common.sh's padx42_default_qt (which scripts/setup installs for): Qt 6 on
# Debian 13 and later, whose Qt 6 is 6.8, Qt 5 elsewhere (Debian 12's Qt 6 is 6.4, see the
# README). -DPADX42_QT=5 or 6 chooses either on any release where it is installed.
set(_padx42_qt_default 5)
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _padx42_os_id REGEX "^ID=")
    file(STRINGS /etc/os-release _padx42_os_version REGEX "^VERSION_ID=")
    string(REGEX REPLACE "^ID=\"?([^\"]*)\"?$" "\\1" _padx42_os_id "${_padx42_os_id}")
    string(REGEX REPLACE "^VERSION_ID=\"?([0-9]*).*$" "\\1" _padx42_os_version
        "${_padx42_os_version}")
    if(_padx42_os_id STREQUAL "debian" AND _padx42_os_version MATCHES "^[0-9]+$"
            AND _padx42_os_version GREATER_EQUAL 13)
        set(_padx42_qt_default 6)
    endif()
endif()
set(PADX42_QT "${_padx42_qt_default}" CACHE STRING "The Qt to build with: 5 or 6")
set_property(CACHE PADX42_QT PROPERTY STRINGS 5 6)
if(NOT PADX42_QT MATCHES "^[56]$")
    message(FATAL_ERROR "PADX42_QT is ${PADX42_QT}: 5 or 6")
endif()
