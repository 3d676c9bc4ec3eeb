// The operating system and processor architecture this build is for, as the
// application service names them, and the extension of an executable.
// Compile-time constants; any thread may read them.
#pragma once

namespace quivane::platform {

#if defined(_WIN32)
inline constexpr const char* kOperatingSystem = "windows";
inline constexpr const char* kExecutableExtension = ".exe";
#elif defined(__APPLE__)
inline constexpr const char* kOperatingSystem = "darwin";
inline constexpr const char* kExecutableExtension = "";
#else
inline constexpr const char* kOperatingSystem = "linux";
inline constexpr const char* kExecutableExtension = "";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchitecture = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchitecture = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kArchitecture = "386";
#else
inline constexpr const char* kArchitecture = "unknown";
#endif

}  // namespace quivane::platform
