/*
 * Hands the pure component rules to QML: the singleton packs key cap and pop-in poses into maps,
 * and each pulse rule wraps one ReadyPulseState, telling creation values from later changes.
 */
#include "Hushwright/UI/OnboardingComponents.h"

#include <QQmlEngine>

namespace Hushwright::UI {

OnboardingRules* OnboardingRules::create(QQmlEngine*, QJSEngine*) {
    static OnboardingRules* rules = [] {
        auto* r = new OnboardingRules;
        // The one object is shared for the whole process, so the engine must not delete it.
        QQmlEngine::setObjectOwnership(r, QQmlEngine::CppOwnership);
        return r;
    }();
    return rules;
}

QVariantMap OnboardingRules::keyCap(bool pressed, bool reduced, bool small) const {
    const KeyCapMetrics m = keyCapMetrics(small);
    const KeyCapPose p = keyCapPose(pressed, reduced, small);
    return {{"fontSize", m.fontSize},       {"padding", m.padding},         {"minimumSide", m.minimumSide},
            {"cornerRadius", m.cornerRadius}, {"offsetY", p.offsetY},       {"scale", p.scale},
            {"borderWidth", p.borderWidth}, {"accentBorder", p.accentBorder}, {"edgeOffset", p.edgeOffset},
            {"edgeOpacity", p.edgeOpacity}};
}

QVariantMap OnboardingRules::popIn(bool shown, bool reduced) const {
    const PopInPose p = popInPose(shown, reduced);
    return {{"scale", p.scale}, {"opacity", p.opacity}, {"animated", p.animated}};
}

void ReadyPulseRule::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // Until the component is complete, a new value is the starting one: the state is rebuilt and
    // `on` stays false.
    if (!complete_) {
        state_ = ReadyPulseState(active);
    } else {
        state_.setActive(active, reduced_);
    }
    Q_EMIT changed();
}

void ReadyPulseRule::setReduced(bool reduced) {
    if (reduced == reduced_) return;
    // Takes effect at the next change of `active`; `on` is not recomputed here.
    reduced_ = reduced;
    Q_EMIT changed();
}

void ReadyPulseRule::componentComplete() { complete_ = true; }

}  // namespace Hushwright::UI
