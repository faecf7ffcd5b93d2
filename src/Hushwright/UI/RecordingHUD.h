#pragma once
// The floating recording indicator: one frameless, always-on-top window that
// never takes the focus (override-redirect under X11), made at the first
// show, 400 × 220, near the bottom of the screen under the pointer. Each show
// after a hide builds a new HUDView; shows while it is up keep the same one.
// Without a compositor the window takes the pill's shape (XShape).
//
//   RecordingHUD hud(queue);
//   hud.show(source);   // the controller, at every visible step
//   hud.hide();         // window off screen, HUDView released

#include <memory>
#include <optional>
#include <vector>

#include <QPoint>
#include <QRect>

#include "Hushwright/UI/Haptics.h"
#include "Hushwright/UI/IndicatorSource.h"
#include "Platform/MainQueue.h"

class QQuickItem;
class QQuickView;

namespace Hushwright::UI {

class HudViewModel;

struct ScreenArea {
    QRect geometry;   // the whole screen
    QRect available;  // without panels and docks
};

// Top-left corner of the panel: centred on the available area of the first
// screen holding `pointer`, else of the primary screen, 28 above its bottom.
// None without screens (the panel keeps its last position).
std::optional<QPoint> indicatorOrigin(const std::vector<ScreenArea>& screens, QPoint pointer, int primaryIndex);

inline constexpr int indicatorPanelWidth = 400;
inline constexpr int indicatorPanelHeight = 220;
// HUDView.qml's pill.
inline constexpr int pillCornerRadius = 18;

class RecordingHUD {
public:
    explicit RecordingHUD(Platform::MainQueue& queue, HapticFeedback* haptics = nullptr);
    ~RecordingHUD();
    RecordingHUD(const RecordingHUD&) = delete;
    RecordingHUD& operator=(const RecordingHUD&) = delete;

    void show(IndicatorSource& source);
    void hide();

    // For the diagnostic views and tests.
    QQuickView* window() const { return view_.get(); }
    QQuickItem* hudView() const { return item_; }
    HudViewModel* model() const { return model_.get(); }
    int viewsBuilt() const { return viewsBuilt_; }

private:
    void createWindow();
    void buildView(IndicatorSource& source);
    void place();
    void shape();

    Platform::MainQueue& queue_;
    NoHapticFeedback noHaptics_;
    HapticFeedback& haptics_;
    std::unique_ptr<QQuickView> view_;
    std::unique_ptr<HudViewModel> model_;
    QQuickItem* item_ = nullptr;
    int viewsBuilt_ = 0;
};

}  // namespace Hushwright::UI
