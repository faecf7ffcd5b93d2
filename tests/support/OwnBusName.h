#pragma once
// A well-known name taken on a bus for a service of the test's own, never
// queued behind another owner.
//
//   std::string error;
//   if (!TestSupport::ownBusName(connection, "org.a11y.atspi.Registry", error)) ...

#include <gio/gio.h>

#include <string>

namespace TestSupport {

// False with `error` set when the call fails or another connection holds the name.
bool ownBusName(GDBusConnection* connection, const char* name, std::string& error);

} // namespace TestSupport
