#pragma once
// The one QGuiApplication of a view benchmark, on the offscreen platform with
// in-memory GSettings and the interface font registered.

#include <QGuiApplication>

#include "Hushwright/UI/PamuliDesign.h"

inline QGuiApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("GSETTINGS_BACKEND", "memory");
        qputenv("QSG_RENDER_LOOP", "basic");
        auto* made = new QGuiApplication(argc, argv);
        Hushwright::UI::PamuliDesign::registerFonts();
        return made;
    }();
    return *app;
}
