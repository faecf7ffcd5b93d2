# Read by ctest after the discovered tests. These desktop tests judge whether a
# focus, clipboard or keymap round trip through a real X server and receiver
# ends in time; beside the suite's heaviest tests a starved receiver makes the
# insertion fall back to copying, so they run with the machine to themselves.
# (A name that no longer exists is ignored by ctest.)
foreach(test IN ITEMS
    DictationDesktopTest.WhisperDictationArrivesInTheReceiverAndIsStored
    DictationDesktopTest.CloudDictationThroughTheOpenAICompatibleService
    DesktopInsertion.UnicodeRouteTypesJapaneseExactly)
  set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
