# The views' Qt Quick module "Hushwright.UI", compiled into the Hushwright library.
# Every QML file and every image sits at the module's root in the resource
# (qrc:/Hushwright/UI/<file>); Hushwright::UI::registerQmlModule() makes it importable.
set(_ui ${CMAKE_SOURCE_DIR}/src/Hushwright/UI)
file(GLOB _qml CONFIGURE_DEPENDS ${_ui}/qml/*.qml)
file(GLOB _images CONFIGURE_DEPENDS ${_ui}/images/*.svg)
foreach(f ${_qml})
  get_filename_component(n ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS ${n})
endforeach()
foreach(f ${_images})
  get_filename_component(n ${f} NAME)
  set_source_files_properties(${f} PROPERTIES QT_RESOURCE_ALIAS images/${n})
endforeach()
# The generated type registrations include the headers by file name.
target_include_directories(Hushwright PRIVATE ${_ui})
qt_add_qml_module(Hushwright
  URI Hushwright.UI
  VERSION 1.0
  NO_PLUGIN
  RESOURCE_PREFIX /
  OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/qml/Hushwright/UI
  QML_FILES ${_qml}
  RESOURCES ${_images})

# Version strings shown by the views. Unless set, the build number is the number of
# commits at configure time: it grows with every commit, as the update's version
# order needs. Outside a git checkout it is empty and reads "—".
set(HUSHWRIGHT_BUILD_NUMBER "" CACHE STRING "Build number shown by the application (empty: the commit count)")
set(HUSHWRIGHT_BUILD "${HUSHWRIGHT_BUILD_NUMBER}")
if(HUSHWRIGHT_BUILD STREQUAL "")
  execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commits OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _git ERROR_QUIET)
  if(_git EQUAL 0 AND _commits MATCHES "^[0-9]+$")
    set(HUSHWRIGHT_BUILD "${_commits}")
  endif()
endif()
set_source_files_properties(${_ui}/DesignTokens.cpp PROPERTIES COMPILE_DEFINITIONS
  "HUSHWRIGHT_SHORT_VERSION=\"${PROJECT_VERSION}\";HUSHWRIGHT_BUILD_NUMBER=\"${HUSHWRIGHT_BUILD}\"")

# Code generated from the QML files is Qt's, not ours: its warnings are not ours to fix.
function(hushwright_quiet_generated_qml)
  get_target_property(srcs Hushwright SOURCES)
  foreach(src ${srcs})
    if(src MATCHES "/\\.rcc/qmlcache/.*\\.cpp$")
      set_source_files_properties(${src} TARGET_DIRECTORY Hushwright PROPERTIES COMPILE_OPTIONS "-w")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL hushwright_quiet_generated_qml)
