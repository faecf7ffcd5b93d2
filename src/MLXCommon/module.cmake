# Our thin array layer over ggml (from the whisper.cpp tree) and the network building blocks;
# the Slaney mel spectrogram takes its FFT from kissfft.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
hushwright_module(MLXCommon DEPS AudioCommon ggml nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS PkgConfig::KISSFFT)

# The quantised-linear benchmark measures float32 OpenBLAS beside our layers.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
function(hushwright_mlx_bench)
  if(TARGET bench_quantized_linear)
    target_link_libraries(bench_quantized_linear PRIVATE PkgConfig::OPENBLAS)
  endif()
endfunction()
cmake_language(DEFER CALL hushwright_mlx_bench)
