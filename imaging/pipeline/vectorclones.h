// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Loops over every pixel whose byte shuffles, 16-bit lanes and 32-bit products and
// minima vectorise only beyond the baseline x86-64 instruction set get a second copy
// for AVX2, chosen at load time. AVX2 alone brings no fused multiply-add, so even a
// loop of floating-point products gives the same bytes in both copies.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VELLORAN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELLORAN_VECTOR_CLONES
#define VELLORAN_VECTOR_CLONES
#endif
