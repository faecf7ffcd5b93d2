# Read by ctest after the discovered tests. These desktop and sound-server tests
# judge whether a focus, clipboard, keymap or accessibility round trip through a
# real X server, receiver or PulseAudio server ends in time; beside the suite's
# heaviest tests a starved receiver makes the insertion fall back to copying or
# the selection read refuse safely, and a receiver that is not ready within the
# probe's five seconds fails the probe, so they run with the machine to themselves.
# (A name that no longer exists is ignored by ctest.)
foreach(test IN ITEMS
    DictationDesktopTest.WhisperDictationArrivesInTheReceiverAndIsStored
    DictationDesktopTest.CloudDictationThroughTheOpenAICompatibleService
    WaylandDictation.EachFieldGetsExactlyTheTextThePasswordFieldNothingAndTheClipboardIsBack
    GnomeDictation.TheToggleCommandDictatesIntoNativeGtkFieldsThroughTheirEditableText
    DesktopInsertion.UnicodeRouteTypesJapaneseExactly
    RunningApplication.TheTrayIconOpensThePopoverWhichKeysAndRowsDrive
    SetupDesktop.FirstLaunchWalksTheSheetToAFirstDictationAndFinishes
    AudioDevicesOnPulse.MicrophoneDeliversChannelZeroAtTheTargetRate
    AudioDevicesOnPulse.ASourceThatChangesRateKeepsTheCaptureGoing
    AudioDevicesOnPulse.EchoOfOwnPlaybackIsCancelled
    InputProbe.TwoTextsReachTheReceiverThroughTheDictationsTail
    InputProbe.InputBetweenCaptureAndPasteBlocksTheDirectStage
    InputProbe.CancelledMidWaitTheCleanupRunsTwiceHarmlessly
    InputProbe.ARealKeyBetweenCaptureAndPasteBlocksThatStage
    InputProbe.AReceiverThatStartsLate
    InputProbe.AReceiverThatDiesMidRunEndsWithTheGenericText
    FnFixture.AnFnPressReachesTheGtkReceiverAndTheClipboardComesBack
    FnFixture.WithoutAClipboardManagerTheRestoreIsNotReportedAsKept
    FnFixture.ReceiversTheGuardedInsertionRefusesEndWithTwoAndTheEvidence
    SilentClipboardOwnerTest.TheRecordingKeyStartsARecordingInTheRunningApplication
    SilentClipboardOwnerTest.AnOwnerThatNeverAnswersHoldsUpNeitherKeyNorIndicator)
  set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
# Beside the other sway sessions' tests this one's captures found other
# sessions' receivers and no frontmost application: every session's
# accessibility bus took the one socket name in the caller's runtime folder.
# Each sway session's bus now has a folder of its own (it then passed beside
# four other AT-SPI tests at load 14); it still runs alone until whole runs show it.
set_tests_properties(WaylandInsertion.EachReceiverGetsExactlyTheTextAndThePasswordFieldNothing PROPERTIES RUN_SERIAL TRUE)
# XWayland follows the virtual keyboard's per-text keymap a moment late when the
# machine is loaded: beside the suite's heaviest tests its GTK 3 window twice took
# the Japanese text as the old keymap's digits ("1234567"); alone it passes.
set_tests_properties(WaylandReceivers.TheVirtualKeyboardTypesJapaneseAndAnEmojiExactlyIntoEach PROPERTIES RUN_SERIAL TRUE)
# The sway and mutter sessions run as one unprivileged user whose runtime
# folder (and the accessibility bus socket in it) they share: two at a time
# find each other's receivers, so they take turns.
foreach(test IN ITEMS
    SessionRunningApplications.ListNativeWaylandAndXWaylandWindowsOnceEach
    SwaySession.ABoundKeyHeldThroughTheVirtualKeyboardRunsOnePressAndOneRelease
    SwaySession.WithoutXWaylandThereIsNoX11DisplayAndCommandsAreChecked
    WaylandClipboardRoute.NativeFieldsGetTheTextAndTheClipboardComesBack
    WaylandInsertionRoutes.AFieldWithoutEditableTextGetsTheTextTypedExactly
    WaylandInsertionRoutes.APasswordFieldIsNeverTypedInto
    WaylandInsertionRoutes.AnXWaylandPasteGivesTheUsersClipboardBackToWaylandAndXClients
    XWaylandClipboard.EachWriteOfAnXOwnerReachesWaylandClients
    AtspiToolkitOnTheDesktop.SwayReceiversReportTheirToolkitNativelyAndOnXWayland
    WaylandPasteboardTest.AReaderThatLeavesEarlyHarmsNothing
    WaylandPasteboardTest.ReadsAnotherClientsCopyAndCountsItsChange
    WaylandPasteboardTest.ServesOursOnRequestUntilSomeoneElseCopies
    WaylandReceivers.TheVirtualKeyboardTypesJapaneseAndAnEmojiExactlyIntoEach
    WaylandRoutesOnGnome.NeitherTypingNorTheClipboardIsOffered
    MutterSession.NativeGtkWindowsTakeKeysFromTheRemoteDesktopInterface)
  set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK waylandSessions)
endforeach()
# KWin's and GNOME Shell's sessions: two side by side both failed (a dictation
# typed twice into KWin's field, nothing into GNOME's); each alone passes.
foreach(test IN ITEMS
    KWinDictation.PlasmasPortalBindsTheKeyAndAHeldKeyDictatesOnceIntoANativeGtk3Field
    KWinApplication.TheApplicationsPortalRouteBindsTheChosenKeyAtStart
    GnomeShellDictation.TheSettingsButtonAddsTheShortcutWhereGnomeReadsItAndItsCommandDictatesIntoNativeGtkFields)
  set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
endforeach()
