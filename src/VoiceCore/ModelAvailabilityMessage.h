#pragma once
// The one Japanese sentence shown for a model that fails its checks.
//
//   catch (const std::exception& e) { status = VoiceCore::ModelAvailabilityMessage::describe(e); }
//
// Pure functions, callable from any thread.

#include <exception>
#include <string>

namespace VoiceCore::ModelAvailabilityMessage {

// ModelValidationError: a sentence per case (payloads ignored); any other
// error: the general sentence.
std::string describe(const std::exception& error);
// The same for an error caught as a pointer (a null pointer gives the general sentence).
std::string describe(const std::exception_ptr& error);

} // namespace VoiceCore::ModelAvailabilityMessage
