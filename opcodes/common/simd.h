// Hot loops built for AVX2 as well as the baseline; the loader picks one
// when the library is loaded. Under ThreadSanitizer there is one build only:
// its runtime is not ready yet when the loader runs the choosers.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QL_MULTIVERSION
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QL_MULTIVERSION
#endif
#endif

#ifndef QL_MULTIVERSION
#define QL_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#endif
