#pragma once
// Rewrites one final text into a writing style through an OpenAI-compatible
// chat-completions service, under a hard 8-second deadline so that a slow
// service cannot hold up the insertion for long.
//
//   auto styled = co_await TextStyler::rewrite(text, WritingStyle::polite, settings.styleModel.value_or(""),
//                                              settings.cloudBaseURL, services, stop);
//
// Always uses the OpenAI-compatible provider's key. The result is trimmed and
// never empty; the caller still checks StyleRewrite::plausible. Errors:
// VoiceCore::CloudError, Platform::HttpError unchanged, Platform::CancellationError.
// Results are delivered on services.queue.

#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Platform/Future.h"
#include "VoiceCore/StyleRewrite.h"

#include <stop_token>
#include <string>

namespace Hushwright::TextStyler {

// `model` empty selects StyleRewrite's default model; `baseURL` empty selects
// services.openAICompatibleBaseURL.
Platform::Future<std::string> rewrite(std::string text, VoiceCore::WritingStyle style, std::string model,
                                      std::string baseURL, const CloudServices& services,
                                      std::stop_token stop = {});

} // namespace Hushwright::TextStyler
