/*
 * Detects the processor's features once, on first use, and splits items into contiguous shares.
 */
#include "MLXCommon/ProductKernels.h"

namespace MLXCommon::ProductKernels {

const Cpu& cpu() {
    static const Cpu features = [] {
        __builtin_cpu_init();
        Cpu c;
        c.avx512 = __builtin_cpu_supports("avx512f");
        c.avx512bw = c.avx512 && __builtin_cpu_supports("avx512bw");
        c.vnni = c.avx512bw && __builtin_cpu_supports("avx512vnni");
        c.bfloat16 = c.avx512 && __builtin_cpu_supports("avx512bf16");
        return c;
    }();
    return features;
}

Share share(std::int64_t items, int ith, int nth) {
    if (nth <= 0)
        return {0, items};
    // Neighbours compute the same boundary, so no item is lost or repeated: 10 items over 4
    // threads split at 0, 2, 5, 7, 10.
    return {ith * items / nth, (ith + 1) * items / nth};
}

} // namespace MLXCommon::ProductKernels
