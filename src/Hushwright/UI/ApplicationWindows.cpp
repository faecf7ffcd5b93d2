/*
 * Creates and owns the main window, the optional settings services and the status popover with its
 * coordinator, and connects them to the controller. The main window exists from construction,
 * whereas the popover and coordinator are made as a pair, either at once when there is a status
 * item or on the first toggle. Page actions and popover callbacks refer to the controller
 * directly, so it must outlive these windows.
 */
#include "Hushwright/UI/ApplicationWindows.h"

namespace Hushwright::UI {

PageActions pageActionsOf(AppController& controller) {
    AppController* c = &controller;
    PageActions actions;
    actions.deleteRecord = [c](const VoiceCore::UUID& id) { c->deleteRecord(id); };
    actions.saveEntry = [c](const VoiceCore::DictionaryEntry& entry) { return c->saveEntry(entry); };
    actions.deleteEntry = [c](const VoiceCore::UUID& id) { c->deleteEntry(id); };
    actions.acceptCandidate = [c](const VoiceCore::DictionaryEntry& entry) { c->acceptCandidate(entry); };
    actions.excludeCandidate = [c](const VoiceCore::DictionaryEntry& entry) { c->excludeCandidate(entry); };
    return actions;
}

ApplicationWindows::ApplicationWindows(const ViewContext& context)
    : context_(context),
      settings_(context.desktopSettings
                    ? std::make_unique<SystemSettingsServices>(context.controller, context.queue, context.quit)
                    : nullptr),
      main_(std::make_unique<MainWindow>(context.controller, pageActionsOf(context.controller),
                                         settings_ ? std::optional(settings_->services()) : std::nullopt)) {
    if (context_.statusItem) makePopover();
}

ApplicationWindows::~ApplicationWindows() {
    // The coordinator talks to its window until it goes.
    if (coordinator_) coordinator_->clear();
    // The coordinator was given a raw pointer to the popover, so it is destroyed first.
    coordinator_.reset();
    popover_.reset();
}

void ApplicationWindows::makePopover() {
    popover_ = std::make_unique<PopoverWindow>(context_.iconGeometry);
    AppController& controller = context_.controller;
    PopoverSelection selection;
    // Without input services, frontmostPID and snapshot stay unset, while registration is still
    // connected.
    if (const InputServices* input = context_.input) {
        selection.frontmostPID = [input]() -> std::optional<std::int32_t> {
            auto front = input->workspace.frontmostApplication();
            // No frontmost application gives an empty value, not a made-up process id.
            return front ? std::optional(front->pid) : std::nullopt;
        };
        selection.snapshot = [input](std::optional<std::int32_t> pid) {
            return SelectedWordCapture::snapshot(*input, pid);
        };
    }
    selection.beginRegistration = [&controller](const std::optional<SelectedWordCapture::Snapshot>& snapshot,
                                                bool popoverOwnsFocus) {
        controller.beginDictionaryRegistration(snapshot, popoverOwnsFocus);
    };
    // The popover must already exist, since the coordinator takes its pointer; attach then links
    // the two in the other direction.
    coordinator_ = std::make_unique<MenuPopoverCoordinator>(controller, popover_.get(), context_.quit,
                                                            std::move(selection), context_.queue);
    popover_->attach(*coordinator_);
}

void ApplicationWindows::openMainWindow(AppController::Page) {
    // The window shows the controller's page, which openWindow() has set already.
    main_->open();
}

void ApplicationWindows::togglePopover() {
    // A status area that appeared after the start: the popover is made with its first click.
    if (!coordinator_) makePopover();
    coordinator_->toggle();
}

void ApplicationWindows::closePopover() {
    // Before the first toggle there may be no coordinator, and then nothing is open to close.
    if (coordinator_) coordinator_->closePopover();
}

std::unique_ptr<ApplicationViews> makeApplicationWindows(const ViewContext& context) {
    return std::make_unique<ApplicationWindows>(context);
}

}  // namespace Hushwright::UI
