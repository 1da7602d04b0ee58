/*
 * Asks Qt's installed translators, with the table as the translation context.
 */
#include "Localized.h"

#include <QCoreApplication>

std::string LocalizedString(const char* key, const char* table) {
  return QCoreApplication::translate(table, key).toStdString();
}
