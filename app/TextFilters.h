// The rules of the typed fields: a file-name stem of at most 19 characters
// without the characters a file name may not hold, and the resolution and
// copies fields of digits only (at most 3 and 4). The rules look at the
// whole text, so that a pasted text is held to them as a typed one is; the
// validators refuse an edit that breaks them and leave the text as it was.
#pragma once

#include <QString>
#include <QValidator>

namespace textfilter {

inline constexpr int kFileNameLength = 19;
inline constexpr int kResolutionDigits = 3;
inline constexpr int kCopiesDigits = 4;

// \ / : * ? " < > | ; and the control characters.
bool IsForbiddenInFileName(char32_t c);
// At most 19 characters (not bytes), none forbidden, and no "..".
bool FileNameOk(const QString& text);
// At most `most` characters, each a digit 0 to 9 (empty is allowed).
bool DigitsOk(const QString& text, int most);

// The text with what the rule refuses taken out: forbidden characters
// removed, ".." made ".", and cut to the limit.
QString CleanFileName(const QString& text);
QString CleanDigits(const QString& text, int most);

class FileNameValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

class DigitsValidator : public QValidator {
 public:
  DigitsValidator(int most, QObject* parent) : QValidator(parent), most_(most) {}
  State validate(QString& input, int& pos) const override;

 private:
  int most_;
};

}  // namespace textfilter
