#pragma once

// TOLV_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer: gcc names it
// with a macro of its own, clang only answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TOLV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLV_ADDRESS_SANITIZER 1
#endif
#endif
