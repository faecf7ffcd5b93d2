# The controller is a QObject; the views are Qt Quick with SVG artwork and GSettings for appearance and motion;
# the application shell's status-area icon and least windows use Qt Widgets.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Quick QuickControls2 Svg Widgets Network)
# The identity of the normal copy: `hushwright` and the recording-key sender are built with it.
set(HUSHWRIGHT_NORMAL_IDENTITY "local.personal.Hushwright")
include(${CMAKE_SOURCE_DIR}/src/Hushwright/KeySender/keysender.cmake)
hushwright_module(Hushwright DEPS VoiceCore Platform Qwen3ASR whisper SQLite::SQLite3 Qt6::Core Qt6::Quick Qt6::Svg
  Qt6::Widgets Qt6::Network HushwrightInstanceChannel PRIVATE_DEPS PkgConfig::GIO TEST_DEPS PkgConfig::GIO
  EXCLUDE "/Hushwright/KeySender/")
# Qt's signal keywords stay out of the way of ordinary names like emit().
target_compile_definitions(Hushwright PUBLIC QT_NO_KEYWORDS)
set_target_properties(Hushwright PROPERTIES AUTOMOC ON)
include(${CMAKE_SOURCE_DIR}/src/Hushwright/UI/qml.cmake)

# The application, and its diagnostic copy built from the same sources.
add_executable(hushwright ${CMAKE_SOURCE_DIR}/src/Hushwright/main.cpp)
target_link_libraries(hushwright PRIVATE Hushwright hushwright_warnings)
target_compile_definitions(hushwright PRIVATE HUSHWRIGHT_IDENTITY="${HUSHWRIGHT_NORMAL_IDENTITY}")
add_executable(hushwright-diagnostic ${CMAKE_SOURCE_DIR}/src/Hushwright/main.cpp)
target_link_libraries(hushwright-diagnostic PRIVATE Hushwright hushwright_warnings)
target_compile_definitions(hushwright-diagnostic PRIVATE HUSHWRIGHT_IDENTITY="local.personal.Hushwright.diagnostic")

include(${CMAKE_SOURCE_DIR}/src/Hushwright/Update/update.cmake)

# The helper programs of the tests.
if(HUSHWRIGHT_BUILD_TESTS)
  # A tiny random-weight Whisper model on demand, for tests outside a test process.
  hushwright_test_tool(tiny_whisper_model LINK hushwright_test_support)
  # The text receiver of the desktop insertion tests.
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  hushwright_test_tool(insertion_receiver DEFINE HUSHWRIGHT_INSERTION_RECEIVER LINK Qt6::Widgets)
  # The Wayland desktop tests' receivers: GTK 3 and GTK 4 builds of one source beside the Qt one.
  pkg_check_modules(RECEIVER_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(RECEIVER_GTK4 REQUIRED IMPORTED_TARGET gtk4)
  foreach(_gtk 3 4)
    add_executable(gtk${_gtk}_receiver ${CMAKE_SOURCE_DIR}/tests/tools/gtk_receiver.c)
    target_link_libraries(gtk${_gtk}_receiver PRIVATE PkgConfig::RECEIVER_GTK${_gtk})
    target_compile_options(gtk${_gtk}_receiver PRIVATE -Wall -Wextra -Werror)
  endforeach()
  hushwright_tests_find(HUSHWRIGHT_GTK3_RECEIVER gtk3_receiver PlatformTests HushwrightTests)
  hushwright_tests_find(HUSHWRIGHT_GTK4_RECEIVER gtk4_receiver PlatformTests HushwrightTests)
  hushwright_tests_find(HUSHWRIGHT_INSERTION_RECEIVER insertion_receiver PlatformTests)
  # The application's insertion road on a Qt event loop, in a process the desktop tests can end.
  hushwright_test_tool(guarded_insertion DEFINE HUSHWRIGHT_GUARDED_INSERTION LINK Hushwright)
  if(TARGET HushwrightTests)
    # Own-window input under Xvfb (LocalInputFilter tests).
    target_link_libraries(HushwrightTests PRIVATE Qt6::Gui)
  endif()
  # The recording indicator's panel in a process of its own.
  hushwright_test_tool(indicator_panel DEFINE HUSHWRIGHT_INDICATOR_PANEL LINK Hushwright TEST_INCLUDES)
  # The drag source and a drop window of our own under Xvfb.
  hushwright_test_tool(app_drag_probe DEFINE HUSHWRIGHT_APP_DRAG_PROBE LINK Hushwright)
  # The whole application with its windows watched, for the tray-host desktop test.
  hushwright_test_tool(application_shell DEFINE HUSHWRIGHT_APPLICATION_SHELL LINK Hushwright)
  # The settings page on a real controller in a process of its own.
  hushwright_test_tool(settings_page DEFINE HUSHWRIGHT_SETTINGS_PAGE LINK Hushwright)
  # The main window on a real controller, for the keyboard in its sheets and alerts.
  hushwright_test_tool(main_window DEFINE HUSHWRIGHT_MAIN_WINDOW LINK Hushwright hushwright_test_support TEST_INCLUDES)
  # The first launch's main window with the setup sheet on a real controller.
  hushwright_test_tool(setup_sheet DEFINE HUSHWRIGHT_SETUP_SHEET LINK Hushwright hushwright_test_support TEST_INCLUDES)
endif()

# The rendering run, in-process and as the diagnostic copy runs it: about a
# minute of settle time per group, so these carry the label "render-ui".
if(HUSHWRIGHT_BUILD_TESTS)
  hushwright_test_executable(HushwrightRenderTests HushwrightRender LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/Recognition/QwenBundleFixture.cpp
    TIMEOUT 1200 PROPERTIES LABELS render-ui)
  hushwright_tests_find(HUSHWRIGHT_APP hushwright HushwrightTests HushwrightRenderTests)
  hushwright_tests_find(HUSHWRIGHT_KEY_SENDER hushwright-key HushwrightTests)
  hushwright_tests_find(HUSHWRIGHT_DIAGNOSTIC_APP hushwright-diagnostic HushwrightTests HushwrightRenderTests)
endif()
include(${CMAKE_SOURCE_DIR}/src/Hushwright/Diagnostics/diagnostics.cmake)

# Whole dictations into real programs (browsers, editors, a word processor), each
# started once per test: label "realprograms", run alone, to be run on their own.
if(HUSHWRIGHT_BUILD_TESTS)
  hushwright_test_executable(HushwrightRealProgramsTests HushwrightRealPrograms LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/UI/QmlHarness.cpp
    TIMEOUT 600 PROPERTIES LABELS realprograms RUN_SERIAL TRUE)
  # Whole dictations on the desktops' own components (KDE Plasma's KWin and portal): label "desktops".
  hushwright_test_executable(HushwrightDesktopsTests HushwrightDesktops LINK Hushwright PkgConfig::GIO
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/UI/QmlHarness.cpp
    TIMEOUT 600 PROPERTIES LABELS desktops)
  hushwright_tests_find(HUSHWRIGHT_GTK3_RECEIVER gtk3_receiver HushwrightDesktopsTests)
  hushwright_tests_find(HUSHWRIGHT_GTK4_RECEIVER gtk4_receiver HushwrightDesktopsTests)
  hushwright_tests_find(HUSHWRIGHT_APP hushwright HushwrightDesktopsTests)
endif()

# Whole dictations and exits while real clipboard managers (CopyQ, xfce4-clipman,
# parcellite) watch the clipboard, each started in the test's desktop session.
if(HUSHWRIGHT_BUILD_TESTS)
  hushwright_test_executable(HushwrightClipboardManagersTests HushwrightClipboardManagers LINK Hushwright
    SOURCES ${CMAKE_SOURCE_DIR}/tests/Hushwright/UI/QmlHarness.cpp TIMEOUT 600)
  hushwright_tests_find(HUSHWRIGHT_INSERTION_RECEIVER insertion_receiver HushwrightClipboardManagersTests)
  hushwright_tests_find(HUSHWRIGHT_APPLICATION_SHELL application_shell HushwrightClipboardManagersTests)
endif()
