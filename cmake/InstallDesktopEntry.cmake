# Install-time part of the application folder's menu entry: the template
# filled with the installed program's and icon's absolute paths, written as
# the Desktop Entry rules ask (the program quoted, its special characters
# escaped, backslashes doubled once more for the string level, % doubled).
# HUSHWRIGHT_DESKTOP_TEMPLATE is set by the install rule before this script.
set(_app "${CMAKE_INSTALL_PREFIX}/Hushwright.app")

set(_exec "${_app}/bin/Hushwright")
foreach(_special "\\" "\"" "`" "$")
  string(REPLACE "${_special}" "\\${_special}" _exec "${_exec}")
endforeach()
set(_exec "\"${_exec}\"")
string(REPLACE "\\" "\\\\" _exec "${_exec}")
string(REPLACE "%" "%%" _exec "${_exec}")
set(HUSHWRIGHT_DESKTOP_EXEC "${_exec}")

set(_icon "${_app}/share/icons/hicolor/scalable/apps/hushwright.svg")
string(REPLACE "\\" "\\\\" HUSHWRIGHT_DESKTOP_ICON "${_icon}")

set(_entry "$ENV{DESTDIR}${_app}/share/applications/hushwright.desktop")
configure_file("${HUSHWRIGHT_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
file(CHMOD "${_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${_entry}")
