#pragma once
// Qt Quick's accessible text field reports the text of a password field as
// its value and through its text interface, so a screen reader and any other
// AT-SPI client could read a typed API key. A field that declares
// `property bool hushwrightSecret: true` gets an accessible of our own
// instead: an editable, password text leaf named by `hushwrightSecretName`,
// with no value and no text interface.
//
//   installSecretFieldAccessibility();   // before the field is created, after a Qt Quick window exists
//
// Main thread.

namespace Hushwright::UI {

// Installs the accessible factory once; later calls do nothing.
void installSecretFieldAccessibility();

}  // namespace Hushwright::UI
