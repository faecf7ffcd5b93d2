# Speech-model foundations: model interfaces and records, errors and log, tokenizer,
# audio files and resampling (libsndfile, libsoxr), compiled-model loading.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
hushwright_module(AudioCommon DEPS VoiceCore Platform Threads::Threads
  PRIVATE_DEPS PkgConfig::SNDFILE PkgConfig::SOXR)
