// VORLAN_ASAN is defined where the build runs under AddressSanitizer, by
// whichever compiler and flags asked for it (the sanitizer preset, or the
// fuzz targets' own build).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORLAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLAN_ASAN 1
#endif
#endif
