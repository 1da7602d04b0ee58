// Delivery's dealings outside the application: the programs that open, mail
// and read the pages (each started with an argument vector, never through a
// shell), the OCR program's words, and the files around them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

namespace delivery {

// One program start: the program and its argument vector.
struct Command {
  QString program;
  QStringList arguments;
  bool operator==(const Command&) const = default;
};

// What an entry of the application list names: a desktop entry (a readable
// file "*.desktop"), a program that can be run (a path, or a name found on
// PATH), or nothing that can be started.
enum class ProgramKind { kMissing, kDesktopEntry, kExecutable };
ProgramKind KindOf(const std::string& application);

// The name an application is listed by: a desktop entry's Name (of its
// [Desktop Entry] group; its file name without ".desktop" when it has none),
// else the file name.
std::string ListedName(const std::string& application);

// The starts that open the files (made absolute): for the system's default
// application one xdg-open per file; for a desktop entry one gio launch with
// the files; for a program the program with the files.
std::vector<Command> OpenCommands(const std::string& application, bool systemDefault,
                                  const std::vector<std::string>& files);
// The mail program with a new message holding the files: one xdg-email with
// an --attach per file.
Command MailCommand(const std::vector<std::string>& files);

// The OCR output for a file format code of the OCR target: the format word
// of the settings ("RTF", "XLS", "HTML"), the output the OCR program is asked
// for ("txt", "tsv", "hocr", which is also the extension it gives its file)
// and the extension of the delivered file.
struct OcrOutput {
  const char* word;
  const char* config;
  const char* extension;
};
OcrOutput OcrOutputOf(int fileFormat);

// True when word is of the form [a-z_]+(\+[a-z_]+)* and each of its parts is
// one of known.
bool LanguageWordValid(const std::string& word, const QStringList& known);
// The languages a "--list-langs" answer lists (the lines after its heading).
QStringList ListedLanguages(const QByteArray& answer);
// The OCR program's arguments for one input: it writes outputBase plus the
// output's extension.
QStringList OcrArguments(const std::string& input, const std::string& outputBase, const std::string& language,
                         const OcrOutput& output);

// The first free name folder/stem<zeros><n>.extension for n = first,
// first + 1, ... (zeros up to pad digits). Nothing is made there: the
// writers put a new file under it whole, never over one that came there
// meanwhile. Empty, with the reason in *why, when the folder takes no file.
std::string ReserveNumberedName(const std::string& folder, const std::string& stem, int pad,
                                const std::string& extension, std::string* why, long long first = 1);
// True when the imaging layer reads path back as a file of that many pages
// (counted from its structure; no page is decoded).
bool ReadsBack(const std::string& path, uint32_t pages);
// True when anything (of any kind) stands at path.
bool Exists(const std::string& path);
// Puts the file from under the name to, where nothing stands: renamed, or
// copied and removed across file systems. False, with the reason in *why
// (a file under that name stays as it is).
bool MoveFile(const std::string& from, const std::string& to, std::string* why);

}  // namespace delivery
