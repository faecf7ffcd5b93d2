#pragma once
// Fixtures of the voice-activity tests: the numerical reference folders written by
// vad_reference.py (once per process), safetensors writing from arrays, and the
// source folder.

#include <filesystem>
#include <functional>
#include <string>

#include "MLXCommon/Module.h"

namespace VADTestSupport {

std::filesystem::path sourceDir();
// Runs a Python script of tests/SpeechVAD with Debian's interpreter; throws on failure.
void runPython(const std::string& script, const std::string& arguments);
// The folder a script of tests/SpeechVAD writes when given `arguments` and then the
// folder's path: written once, under <working folder>/speech-vad-fixtures.
std::filesystem::path cachedPythonOutput(const std::string& name, const std::string& script,
                                         const std::string& arguments);
// <folder>/silero, <folder>/segmentation and <folder>/expected.safetensors.
const std::filesystem::path& referenceFolder();
MLXCommon::WeightMap expected();
// <folder>/wespeaker and <folder>/expected.safetensors of speaker_reference.py.
const std::filesystem::path& speakerReferenceFolder();
const MLXCommon::WeightMap& speakerExpected();

// Writes float32 / float16 / bfloat16 / int32 / uint32 tensors as they are typed.
void writeSafetensors(const std::filesystem::path& file, const MLXCommon::WeightMap& tensors);
// A copy of a reference model folder with `edit` applied to its tensors.
void copyModelFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::function<void(MLXCommon::WeightMap&)>& edit = {});

} // namespace VADTestSupport
