// Localized texts of the application's string tables, for code without Qt.
#pragma once

#include <string>

// The text of key in the table, as UTF-8; the key itself when the table has
// no text for it.
std::string LocalizedString(const char* key, const char* table);
