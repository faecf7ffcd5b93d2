# The controller is a QObject; the views are Qt Quick with SVG artwork and GSettings for appearance and motion;
# the application shell's status-area icon and least windows use Qt Widgets.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Quick QuickControls2 Svg Widgets Network)
hushwright_module(Hushwright DEPS VoiceCore Platform Qwen3ASR whisper SQLite::SQLite3 Qt6::Core Qt6::Quick Qt6::Svg
  Qt6::Widgets Qt6::Network PRIVATE_DEPS PkgConfig::GIO TEST_DEPS PkgConfig::GIO)
# Qt's signal keywords stay out of the way of ordinary names like emit().
target_compile_definitions(Hushwright PUBLIC QT_NO_KEYWORDS)
set_target_properties(Hushwright PROPERTIES AUTOMOC ON)
include(${CMAKE_SOURCE_DIR}/src/Hushwright/UI/qml.cmake)

# The application, and its diagnostic copy built from the same sources.
add_executable(hushwright ${CMAKE_SOURCE_DIR}/src/Hushwright/main.cpp)
target_link_libraries(hushwright PRIVATE Hushwright hushwright_warnings)
target_compile_definitions(hushwright PRIVATE HUSHWRIGHT_IDENTITY="local.personal.Hushwright")
add_executable(hushwright-diagnostic ${CMAKE_SOURCE_DIR}/src/Hushwright/main.cpp)
target_link_libraries(hushwright-diagnostic PRIVATE Hushwright hushwright_warnings)
target_compile_definitions(hushwright-diagnostic PRIVATE HUSHWRIGHT_IDENTITY="local.personal.Hushwright.diagnostic")

# A tiny random-weight Whisper model on demand, for tests outside a test process.
if(HUSHWRIGHT_BUILD_TESTS)
  add_executable(tiny_whisper_model ${CMAKE_SOURCE_DIR}/tests/tools/tiny_whisper_model.cpp)
  target_link_libraries(tiny_whisper_model PRIVATE hushwright_test_support hushwright_warnings)
endif()
include(${CMAKE_SOURCE_DIR}/src/Hushwright/Update/update.cmake)

# The text receiver of the desktop insertion tests (tests/tools/insertion_receiver.cpp).
if(HUSHWRIGHT_BUILD_TESTS)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(insertion_receiver ${CMAKE_SOURCE_DIR}/tests/tools/insertion_receiver.cpp)
  target_link_libraries(insertion_receiver PRIVATE Qt6::Widgets)
  if(TARGET HushwrightTests)
    # Own-window input under Xvfb (LocalInputFilter tests).
    target_link_libraries(HushwrightTests PRIVATE Qt6::Gui)
    add_dependencies(HushwrightTests insertion_receiver hushwright hushwright-diagnostic)
    target_compile_definitions(HushwrightTests PRIVATE
      HUSHWRIGHT_INSERTION_RECEIVER="$<TARGET_FILE:insertion_receiver>"
      HUSHWRIGHT_APP="$<TARGET_FILE:hushwright>" HUSHWRIGHT_DIAGNOSTIC_APP="$<TARGET_FILE:hushwright-diagnostic>")
  endif()
  # The recording indicator's panel in a process of its own (tests/tools/indicator_panel.cpp).
  add_executable(indicator_panel ${CMAKE_SOURCE_DIR}/tests/tools/indicator_panel.cpp)
  target_include_directories(indicator_panel PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(indicator_panel PRIVATE Hushwright hushwright_warnings)
  if(TARGET HushwrightTests)
    add_dependencies(HushwrightTests indicator_panel)
    target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_INDICATOR_PANEL="$<TARGET_FILE:indicator_panel>")
  endif()
  # The drag source and a drop window of our own under Xvfb (tests/tools/app_drag_probe.cpp).
  add_executable(app_drag_probe ${CMAKE_SOURCE_DIR}/tests/tools/app_drag_probe.cpp)
  target_link_libraries(app_drag_probe PRIVATE Hushwright hushwright_warnings)
  if(TARGET HushwrightTests)
    add_dependencies(HushwrightTests app_drag_probe)
    target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_APP_DRAG_PROBE="$<TARGET_FILE:app_drag_probe>")
  endif()
  # The whole application with its windows watched, for the tray-host desktop test.
  add_executable(application_shell ${CMAKE_SOURCE_DIR}/tests/tools/application_shell.cpp)
  target_link_libraries(application_shell PRIVATE Hushwright hushwright_warnings)
  if(TARGET HushwrightTests)
    add_dependencies(HushwrightTests application_shell)
    target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_APPLICATION_SHELL="$<TARGET_FILE:application_shell>")
  endif()
  # The settings page on a real controller in a process of its own (tests/tools/settings_page.cpp).
  add_executable(settings_page ${CMAKE_SOURCE_DIR}/tests/tools/settings_page.cpp)
  target_link_libraries(settings_page PRIVATE Hushwright hushwright_warnings)
  if(TARGET HushwrightTests)
    add_dependencies(HushwrightTests settings_page)
    target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_SETTINGS_PAGE="$<TARGET_FILE:settings_page>")
  endif()
  # The first launch's main window with the setup sheet on a real controller (tests/tools/setup_sheet.cpp).
  add_executable(setup_sheet ${CMAKE_SOURCE_DIR}/tests/tools/setup_sheet.cpp)
  target_include_directories(setup_sheet PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(setup_sheet PRIVATE Hushwright hushwright_test_support hushwright_warnings)
  if(TARGET HushwrightTests)
    add_dependencies(HushwrightTests setup_sheet)
    target_compile_definitions(HushwrightTests PRIVATE HUSHWRIGHT_SETUP_SHEET="$<TARGET_FILE:setup_sheet>")
  endif()
endif()

# The rendering run, in-process and as the diagnostic copy runs it: about a
# minute of settle time per group, so these carry the label "render-ui".
if(HUSHWRIGHT_BUILD_TESTS)
  file(GLOB _render_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/HushwrightRender/*.cpp)
  if(_render_tests)
    add_executable(HushwrightRenderTests ${_render_tests}
      ${CMAKE_SOURCE_DIR}/tests/Hushwright/Recognition/QwenBundleFixture.cpp)
    target_include_directories(HushwrightRenderTests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(HushwrightRenderTests PRIVATE Hushwright hushwright_test_support
      GTest::gmock GTest::gtest_main hushwright_warnings)
    add_dependencies(HushwrightRenderTests hushwright hushwright-diagnostic)
    target_compile_definitions(HushwrightRenderTests PRIVATE
      HUSHWRIGHT_APP="$<TARGET_FILE:hushwright>" HUSHWRIGHT_DIAGNOSTIC_APP="$<TARGET_FILE:hushwright-diagnostic>")
    gtest_discover_tests(HushwrightRenderTests DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 1200 LABELS render-ui ENVIRONMENT "HUSHWRIGHT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endif()
