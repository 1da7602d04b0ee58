/*
 * Turns delivery choices into command lines, language words and target names, and moves finished
 * files, keeping no state between calls. The command builders only fill in a program and its
 * arguments; running them is left to the caller. ListedLanguages yields words that
 * LanguageWordValid can take as known. ReserveNumberedName picks a name that MoveFile can fill
 * later; nothing holds the name in between, so MoveFile checks again and refuses one that is
 * taken.
 */
#include "Delivery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "AtomicFile.h"
#include "Imaging/Files.h"

namespace fs = std::filesystem;

namespace delivery {

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Relative names are resolved against this process's current directory, so the result no longer
// depends on where the started program runs. Each path then begins with "/", so none can be taken
// for an option.
QStringList Absolute(const std::vector<std::string>& files) {
  QStringList out;
  for (const std::string& f : files)
    out << QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(f)));
  return out;
}

}  // namespace

ProgramKind KindOf(const std::string& application) {
  if (application.empty()) return ProgramKind::kMissing;
  struct stat st {};
  if (EndsWith(application, ".desktop"))
    return ::stat(application.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(application.c_str(), R_OK) == 0
               ? ProgramKind::kDesktopEntry
               : ProgramKind::kMissing;
  if (application.find('/') == std::string::npos)
    return QStandardPaths::findExecutable(QString::fromStdString(application)).isEmpty() ? ProgramKind::kMissing
                                                                                          : ProgramKind::kExecutable;
  // The regular-file test is needed beside X_OK, which a folder with search permission would also
  // pass.
  return ::stat(application.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(application.c_str(), X_OK) == 0
             ? ProgramKind::kExecutable
             : ProgramKind::kMissing;
}

std::string ListedName(const std::string& application) {
  const std::string file = FileName(application);
  if (!EndsWith(application, ".desktop")) return file;
  std::ifstream in(application);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    // Matching from position 0 with the "=" included passes over translated keys such as
    // "Name[de]=". An empty "Name=" is 5 characters long and is passed over too.
    if (inEntry && line.rfind("Name=", 0) == 0 && line.size() > 5) return line.substr(5);
  }
  return file.substr(0, file.size() - std::strlen(".desktop"));
}

std::vector<Command> OpenCommands(const std::string& application, bool systemDefault,
                                  const std::vector<std::string>& files) {
  const QStringList paths = Absolute(files);
  std::vector<Command> out;
  // systemDefault wins over application. With no files it gives no command, while the other two
  // branches still give one.
  if (systemDefault) {
    // xdg-open takes one file, and no argument that starts with "-".
    for (const QString& p : paths) out.push_back({"xdg-open", {p}});
  } else if (EndsWith(application, ".desktop")) {
    out.push_back({"gio", QStringList{"launch", QString::fromStdString(application)} + paths});
  } else {
    out.push_back({QString::fromStdString(application), paths});
  }
  return out;
}

Command MailCommand(const std::vector<std::string>& files) {
  Command c{"xdg-email", {}};
  for (const QString& p : Absolute(files)) c.arguments << "--attach" << p;
  return c;
}

OcrOutput OcrOutputOf(int fileFormat) {
  switch (fileFormat) {
    case 0: return {"RTF", "txt", "txt"};
    case 1: return {"XLS", "tsv", "tsv"};
    default: return {"HTML", "hocr", "html"};
  }
}

bool LanguageWordValid(const std::string& word, const QStringList& known) {
  static const std::regex form("[a-z_]+(\\+[a-z_]+)*");
  // The whole word must match, so "", "eng+" and "Eng" fail here. "eng+deu" passes and is then
  // split, and both parts must be in known.
  if (!std::regex_match(word, form)) return false;
  for (const QString& part : QString::fromStdString(word).split('+'))
    if (!known.contains(part)) return false;
  return true;
}

QStringList ListedLanguages(const QByteArray& answer) {
  QStringList out;
  const QList<QByteArray> lines = answer.split('\n');
  // Starting at 1 skips the heading. An empty answer splits into one empty piece, so the loop does
  // not run.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QString word = QString::fromUtf8(lines[i]).trimmed();
    if (!word.isEmpty() && !word.contains(' ')) out << word;
  }
  return out;
}

QStringList OcrArguments(const std::string& input, const std::string& outputBase, const std::string& language,
                         const OcrOutput& output) {
  return {QString::fromStdString(input), QString::fromStdString(outputBase), "-l", QString::fromStdString(language),
          output.config};
}

std::string ReserveNumberedName(const std::string& folder, const std::string& stem, int pad,
                                const std::string& extension, std::string* why, long long first) {
  // Nothing is made under the name: a file appears there only whole (the
  // writers never put a new file over one that came there meanwhile).
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (why) *why = std::strerror(errno);
    return {};
  }
  for (long long n = first;; ++n) {
    std::string number = std::to_string(n);
    // With pad 3, 7 becomes "007", while 1000 stays "1000": longer numbers are not cut.
    if (int(number.size()) < pad) number.insert(0, size_t(pad) - number.size(), '0');
    const std::string path = folder + "/" + stem + number + "." + extension;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Only ENOENT shows the name to be free. Another error, such as a name that is too long, could
    // recur for every further number, so the search ends here.
    if (errno != ENOENT) {
      if (why) *why = std::strerror(errno);
      return {};
    }
    return path;
  }
}

bool ReadsBack(const std::string& path, uint32_t pages) {
  uint32_t counted = 0;
  return RX_CountPages(path.c_str(), counted) == RX_OK && counted == pages;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool MoveFile(const std::string& from, const std::string& to, std::string* why) {
  // RENAME_NOREPLACE makes the check for an existing target and the rename one step, so a file
  // that appears at the last moment is not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    if (why) *why = to + ": " + std::strerror(errno);
    return false;
  }
  // EXDEV means two file systems, EINVAL can mean the file system lacks the flag, and ENOSYS that
  // the kernel lacks the call. Only these go on to the copy.
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  // Across file systems, or on one that can't keep a name from being
  // replaced: a copy, written whole or not at all, where nothing stands.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    if (why) *why = to + ": " + std::strerror(EEXIST);
    return false;
  }
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    if (why) *why = from + ": cannot be read";
    return false;
  }
  // The source is removed only after the write succeeds; a failed write leaves it in place.
  if (!cf::WriteFileAtomically(to, bytes.data(), bytes.size(), why)) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace delivery
