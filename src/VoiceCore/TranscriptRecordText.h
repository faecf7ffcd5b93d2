#pragma once
// Reads a stored TranscriptRecord straight from its JSON text, without building
// a document first: the history load reads every row of the store.
//
//   auto record = VoiceCore::decodeTranscriptRecord(payload);   // JsonDecodingError like fromJSON(parse(...))
//
// The direct reader accepts only what the general path would accept with the
// same result (the form toJSON writes, in any key order and spacing); anything
// else (null, an unknown or repeated key, an unusual number, invalid text) goes
// to the general path, so results and errors are the general path's.
// Pure; any thread.

#include <optional>
#include <string_view>

#include "VoiceCore/Models.h"

namespace VoiceCore {

// The record, or nullopt when the text needs the general path.
std::optional<TranscriptRecord> readTranscriptRecordDirectly(std::string_view text);
// The same into `into`, a default record: true when read, false when the text
// needs the general path (`into` then holds part of it).
bool readTranscriptRecordDirectly(std::string_view text, TranscriptRecord& into);

// readTranscriptRecordDirectly, else TranscriptRecord::fromJSON of the parsed text.
TranscriptRecord decodeTranscriptRecord(std::string_view text);
// The same into `into`, a default record, so that a list decodes each row in
// its own place; on a throw `into` holds part of the text.
void decodeTranscriptRecord(std::string_view text, TranscriptRecord& into);

}  // namespace VoiceCore
