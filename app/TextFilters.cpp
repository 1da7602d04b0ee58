/*
 * Checks and cleans the text of file-name and digit fields. The validators answer through the Ok
 * functions; the Clean functions turn a text into one that passes the same check.
 */
#include "TextFilters.h"

#include <string>

namespace textfilter {

bool IsForbiddenInFileName(char32_t c) {
  switch (c) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
    case U';':
      return true;
    default:
      return c < 0x20 || c == 0x7f;
  }
}

bool FileNameOk(const QString& text) {
  // Counted in code points: a character that takes two QChars counts once.
  const std::u32string chars = text.toStdU32String();
  if (chars.size() > size_t(kFileNameLength)) return false;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (IsForbiddenInFileName(chars[i])) return false;
    if (i > 0 && chars[i] == U'.' && chars[i - 1] == U'.') return false;
  }
  return true;
}

bool DigitsOk(const QString& text, int most) {
  if (text.size() > most) return false;
  // Compared with the range itself, since QChar::isDigit would also accept digits of other
  // scripts.
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

QString CleanFileName(const QString& text) {
  std::u32string kept;
  for (char32_t c : text.toStdU32String()) {
    if (IsForbiddenInFileName(c)) continue;
    // Compared with the last character kept, not the last one read: "a./.b" loses its slash and
    // then becomes "a.b".
    if (c == U'.' && !kept.empty() && kept.back() == U'.') continue;
    if (kept.size() == size_t(kFileNameLength)) break;
    kept.push_back(c);
  }
  return QString::fromStdU32String(kept);
}

// "12a345" with most 3 gives "123".
QString CleanDigits(const QString& text, int most) {
  QString kept;
  for (QChar c : text)
    if (c >= u'0' && c <= u'9' && kept.size() < most) kept += c;
  return kept;
}

// Never Intermediate: an empty text is already Acceptable.
QValidator::State FileNameValidator::validate(QString& input, int&) const {
  return FileNameOk(input) ? Acceptable : Invalid;
}

QValidator::State DigitsValidator::validate(QString& input, int&) const {
  return DigitsOk(input, most_) ? Acceptable : Invalid;
}

}  // namespace textfilter
