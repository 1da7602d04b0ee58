// Small services of the driver: the support folder.
#pragma once

// Preference that names the support folder, and its domain.
inline constexpr const char* kSupportPathKey = "supportPath";
inline constexpr const char* kSupportPathDomain = "com.veltrann.kpw.vevuzideda";

// Fills buffer (size bytes) with the support folder, ending in "/": the
// preference "supportPath", else the user's data folder (Dravex/ in the XDG
// data home, created when missing). The empty text when the folder and its
// "/" do not fit.
char* getSupportPath(char* buffer, int size);
