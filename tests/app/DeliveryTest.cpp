// Delivery through the application: pages opened in the chosen program, mailed
// and printed (the programs are stand-ins on PATH that record their argument
// vectors; prints go to the recording services); the Transfer button's PDF
// and TIFF documents, read back by pdfinfo, pdfimages and tiffinfo; what
// happens when a program, a printer or a writer fails; deleting the last
// page; closing the window; the Copy form's controls and the application
// list panel.
#include <signal.h>
#include <sys/resource.h>

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <fstream>
#include <functional>

#include "Widgets.h"
#include "app/DeliveryFixture.h"

namespace fs = std::filesystem;

namespace {

// No file grows past bytes while it lives (a write past it fails as on a
// full disk).
class FullDisk {
 public:
  // SIGXFSZ is ignored first, because its default action would kill the test process at the first
  // write past the limit; ignored, the write just returns an error. Only the soft limit is
  // lowered: the hard one stays as it was, so that the destructor can raise the soft limit again
  // without privileges. A program started meanwhile inherits both settings.
  explicit FullDisk(rlim_t bytes) {
    old_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &limit_);
    const rlimit lower{bytes, limit_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit goes back before the signal's old handling, so there is no moment at which the low
  // limit is in force and the signal can kill.
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &limit_);
    signal(SIGXFSZ, old_);
  }

 private:
  // The limits found at construction, both soft and hard, for the destructor to put back.
  rlimit limit_{};
  sighandler_t old_;
};

// Helpers for the tests that hand finished pages straight to FormatScan, without a scan or a
// collection. They write to the test's folder and to the settings of the target in use, so Start
// has to come first.
class DeliveryTargetTest : public DeliveryTest {
 protected:
  // Pages with names a shell would split or take for options.
  std::vector<std::string> AwkwardPages() {
    std::vector<std::string> pages = {out + "/-Scan 'one' \"two\"0001.jpg", out + "/Scan $(x) ;0002.jpg"};
    for (const std::string& p : pages) std::ofstream(p) << "page";
    return pages;
  }
  void ClearCalls() { fs::remove(env->Path("standins.log")); }
  // Applications of the current target's user entry, key by key.
  void SetApplications(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The list is built anew and replaces the one in the entry. Each key is the position in the
    // argument, and an empty application leaves its position unused: {x, {}, v} gives the keys "0"
    // and "2", not "0" and "1".
    EditSettings(c(), [&](cf::Dictionary& root) {
      auto list = std::make_shared<cf::Dictionary>();
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].first.empty()) continue;  // a gap
        auto entry = std::make_shared<cf::Dictionary>();
        settings::SetText(entry.get(), "Application", entries[k].first);
        settings::SetText(entry.get(), "ApplicationName", entries[k].second);
        list->SetValue(std::to_string(k), entry);
      }
      Entry(root)->SetValue("Applications", list);
    });
  }
};

// Three kinds of entry lead to three ways of starting: xdg-open runs once for each page, a plain
// program once with both pages, and a desktop entry goes through gio launch with the entry's path
// before the pages. A name that was split at a space or expanded by a shell would show as a
// different argument vector.
TEST_F(DeliveryTargetTest, TheScanTargetOpensThePagesInTheChosenProgramAsWholeOperands) {
  Start(kTargetScan);
  StandIn("viewer");
  StandIn("gio");
  const std::string desktop = env->Path("viewer.desktop");
  std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nName=Page Viewer\nExec=viewer %F\n";
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {env->Path("bin/viewer"), "viewer"},
                   {desktop, "Page Viewer"}});
  const std::vector<std::string> pages = AwkwardPages();
  struct Case {
    int entry;
    Calls calls;
  } cases[] = {
      {0, {{"xdg-open", pages[0]}, {"xdg-open", pages[1]}}},
      {1, {{"viewer", pages[0], pages[1]}}},
      {2, {{"gio", "launch", desktop, pages[0], pages[1]}}},
  };
  for (Case& k : cases) {
    // Without this the calls of the entry before would already satisfy the wait below and be
    // compared with this entry's.
    ClearCalls();
    c().iScanApplication = k.entry;
    c().FormatScan(pages);
    // FormatScan does not wait for the programs, so the log may still be short when it returns.
    Calls calls = CallsOnceThere(k.calls.size());
    // Programs started one per file may write their lines in either order.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, k.calls) << "entry " << k.entry;
  }
  EXPECT_TRUE(services().alerts.empty());
  for (const std::string& p : pages) EXPECT_TRUE(Exists(p)) << p;
}

// One call with an --attach before each page: a call for each page would open a message for each
// page.
TEST_F(DeliveryTargetTest, TheEMailTargetAttachesEveryPageToOneMessage) {
  Start(kTargetEMail);
  const std::vector<std::string> pages = AwkwardPages();
  c().FormatScan(pages);
  EXPECT_EQ(CallsOnceThere(1), (Calls{{"xdg-email", "--attach", pages[0], "--attach", pages[1]}}));
  EXPECT_TRUE(services().alerts.empty());
}

// Entry 1 names a program that does not exist, and entry 3 lies beyond the two entries stored, so
// the two alerts differ: one is about starting, the other about the settings. Each alert also
// names the output folder, where the user finds the pages that were not delivered.
TEST_F(DeliveryTargetTest, AProgramThatIsMissingIsAnAlertAndThePagesStay) {
  Start(kTargetScan);
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {env->Path("bin/no-such-viewer"), "gone"}});
  const std::vector<std::string> pages = AwkwardPages();
  struct Case {
    int target;
    int entry;
    const char* says;
  } cases[] = {
      {kTargetScan, 1, "can't be started"},
      {kTargetScan, 3, "is missing from the settings"},
      {kTargetEMail, 0, "can't be started"},
  };
  // Without a mail program on PATH.
  fs::remove(env->Path("bin/xdg-email"));
  ScopedEnv path;
  path.Set("PATH", env->Path("bin"));
  for (const Case& k : cases) {
    services().alerts.clear();
    // The target is switched by its member alone, after Start has shown the Scan form; FormatScan
    // is called directly, so the form need not follow.
    c().iScanUtility = k.target;
    c().iScanApplication = k.entry;
    c().FormatScan(pages);
    ASSERT_EQ(services().alerts.size(), 1u) << k.target << "/" << k.entry;
    EXPECT_TRUE(services().alerts[0].message.contains(k.says)) << services().alerts[0].message.toStdString();
    EXPECT_TRUE(services().alerts[0].message.contains(QString::fromStdString(out)));
  }
  EXPECT_TRUE(StandInCalls().empty());
  for (const std::string& p : pages) EXPECT_TRUE(Exists(p)) << p;
}

// Each copy is a print job of its own, and a count below one still prints once: 3 gives three
// jobs, while 0, 1 and -2 give one each. Of the pages handed over only the first is printed; the
// second here does not even exist, and no alert comes of it.
TEST_F(DeliveryTargetTest, TheCopyTargetPrintsOnceForEachCopyAndOnceForNone) {
  Start(kTargetCopy);
  services().printers = {"First", "Second"};
  c().setPrinterList();
  // Set after setPrinterList, which fills the list and selects its first printer. Index 1 is then
  // "Second", the name expected in each job.
  c().iPrinterList = 1;
  c().bFitToPage = false;
  // One half has an exact value as a float, so the job's scale can be compared with 0.5 as a
  // double.
  c().fFitToPageSize = 0.5f;
  c().bCenterOnPage = false;
  const std::string page = out + "/Scan0001.bmp";
  WritePage(page, 100, 100);
  for (auto [copies, prints] : {std::pair{3, 3u}, {0, 1u}, {1, 1u}, {-2, 1u}}) {
    services().prints.clear();
    c().iNumberOfCopies = copies;
    c().FormatScan({page, out + "/other.bmp"});
    ASSERT_EQ(services().prints.size(), prints) << copies << " copies";
    for (const PrintJob& job : services().prints) {
      EXPECT_EQ(job.printer, "Second");
      EXPECT_EQ(job.file.toStdString(), page);
      EXPECT_FALSE(job.fitToPage);
      EXPECT_DOUBLE_EQ(job.scale, 0.5);
      EXPECT_FALSE(job.centerOnPage);
      EXPECT_TRUE(job.outputFile.isEmpty());
    }
  }
  EXPECT_TRUE(services().alerts.empty());
}

// The index is checked at both ends against a list of one printer: 1 is just past it and -1 before
// it, and neither reaches the print service. In the last case three copies are asked for but one
// print is recorded: the first failure ends the run, so the user gets one alert and not three.
TEST_F(DeliveryTargetTest, NoPrinterAPrinterBeyondTheListOrAFailedPrintIsAnAlertAndThePageStays) {
  Start(kTargetCopy);
  const std::string page = out + "/Scan0001.bmp";
  WritePage(page, 100, 100);
  struct Case {
    QStringList printers;
    int index;
    bool succeeds;
    const char* says;
    size_t prints;
  } cases[] = {
      {{}, 0, true, "no printer", 0},
      {{"Only"}, 1, true, "is not the one printer there is", 0},
      {{"Only"}, -1, true, "is not the one printer there is", 0},
      {{"Only"}, 0, false, "could not be printed on \"Only\"", 1},
  };
  for (const Case& k : cases) {
    services().alerts.clear();
    services().prints.clear();
    services().printers = k.printers;
    services().printSucceeds = k.succeeds;
    c().setPrinterList();
    c().iPrinterList = k.index;
    c().iNumberOfCopies = 3;
    c().FormatScan({page});
    EXPECT_EQ(services().prints.size(), k.prints) << k.says;
    ASSERT_EQ(services().alerts.size(), 1u) << k.says;
    EXPECT_TRUE(services().alerts[0].message.contains(k.says)) << services().alerts[0].message.toStdString();
    EXPECT_TRUE(services().alerts[0].message.contains(QString::fromStdString(page)));
    EXPECT_TRUE(Exists(page));
  }
}

// Delivery told before work: E-mail without a mail program (none installed,
// or none the desktop names for e-mail), Copy without a printer or without
// the chosen one, Scan with an application that can't be started: an alert
// that says so, and no scan; with what delivers the page, the scan runs.
TEST_F(DeliveryTargetTest, WhatCantDeliverThePageIsToldBeforeTheScan) {
  Start(kTargetEMail);
  struct Case {
    const char* what;
    int target;
    std::function<void()> arrange;
    const char* says;  // empty: the scan runs
  };
  // A folder whose only program is an xdg-mime that succeeds and prints nothing, which is how the
  // desktop answers when no application is set. Alone on PATH it leaves no xdg-email to be found;
  // put before the usual PATH it hides the real xdg-mime while xdg-email is still there.
  const std::string noMailer = env->Path("no-mailer");
  fs::create_directories(noMailer);
  std::ofstream(noMailer + "/xdg-mime") << "#!/bin/sh\nexit 0\n";
  fs::permissions(noMailer + "/xdg-mime", fs::perms::owner_all);
  ScopedEnv paths;
  // Copied into a string before PATH is changed, since the pointer from getenv may not outlive a
  // change of the variable.
  const std::string path = getenv("PATH");
  // The order of the cases matters: "a printer" only clears the chosen name and relies on the list
  // {"Other"} left by the case before it. Moved behind "no printer" it would have nothing to print
  // on.
  const Case cases[] = {
      {"no mail program", kTargetEMail, [&] { paths.Set("PATH", noMailer); },
       "There is no mail program to send the page with.\nThe program \"xdg-email\" can't be started: it is not "
       "installed."},
      {"no e-mail application", kTargetEMail, [&] { paths.Set("PATH", noMailer + ":" + path); },
       "There is no mail program to send the page with: the desktop names no application for e-mail"},
      {"a mailer of the user's", kTargetEMail,
       [&] {
         // The xdg-mime that names nothing is in front here as well, so it is MAILER alone that
         // makes the difference to the case before and lets the scan run.
         paths.Set("PATH", noMailer + ":" + path);
         paths.Set("MAILER", "mutt");
       },
       ""},
      {"no printer", kTargetCopy, [&] { services().printers = {}; }, "There is no printer to print on."},
      {"the chosen printer gone", kTargetCopy,
       [&] {
         services().printers = {"Other"};
         c().sPrinterName = "Gone";
       },
       "The chosen printer \"Gone\" is not the one printer there is."},
      {"a printer", kTargetCopy, [&] { c().sPrinterName.clear(); }, ""},
      {"an application that is not there", kTargetScan,
       [&] {
         SetApplications({{"/usr/bin/xdg-open", "Default application"}, {env->Path("bin/gone"), "gone"}});
         c().iScanApplication = 1;
       },
       "can't be started"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Both variables are put back at the start of each case, as the cases change them in different
    // ways and a leftover MAILER would turn a case without mail into one that scans.
    paths.Unset("MAILER");
    paths.Set("PATH", path);
    c().iScanUtility = k.target;
    UseTarget(k.target);
    // An inch of the page at 100 dpi.
    c().iColorResoution = 100;
    // The selection is given as shares of the preview, so it does not depend on the preview's size
    // in pixels. It runs from 0.90 to 0.98 of the height and stays inside the picture: with H =
    // 1101 it starts at 990 and ends at 1078.
    const float W = float(c().previewImage->width()), H = float(c().previewImage->height());
    c().previewImage->setSelectedRect({0, (H - 1) * 0.9f, W * 0.12f, (H - 1) * 0.08f});
    // Runs after UseTarget, since SetApplications writes to the entry of the target in use, and
    // since showing the form reads the settings again. The alerts and the call log are cleared
    // after it, so that what is counted below comes from the scan command alone.
    k.arrange();
    services().alerts.clear();
    calllog::Clear();
    c().setColorScan(nullptr);
    if (*k.says) {
      EXPECT_EQ(calllog::Count("DoScan"), 0);
      ASSERT_EQ(services().alerts.size(), 1u);
      EXPECT_TRUE(services().alerts[0].message.contains(k.says)) << services().alerts[0].message.toStdString();
      EXPECT_TRUE(services().alerts[0].message.endsWith("Nothing was scanned."));
      EXPECT_TRUE(Names(out).empty());
    } else {
      EXPECT_EQ(calllog::Count("DoScan"), 1);
      EXPECT_EQ(Names(out).size(), 1u);
      // The next case that refuses to scan expects an empty folder, so the page of this one has to
      // go.
      for (const std::string& name : Names(out)) fs::remove(out + "/" + name);
    }
  }
}

// A hand-off that fails once its program runs (the mail program finds no
// way to mail, a desktop entry's program is not there) gives an alert with
// the program's own reason, once no command runs.
TEST_F(DeliveryTargetTest, AHandOffThatFailsIsAnAlertWithTheReason) {
  Start(kTargetEMail);
  StandIn("xdg-email", "echo \"xdg-email: no method available for opening 'mailto:'\" >&2\nexit 3");
  StandIn("gio", "echo 'gio: file:///x: Failed to execute child process \"viewer\"' >&2\nexit 1");
  const std::vector<std::string> pages = AwkwardPages();
  // Waits by processing events, because the alert is delivered by them; merely sleeping would hold
  // it back. The 500 rounds of at least 10 ms give it five seconds or more before the test gives
  // up.
  auto alertCame = [&] {
    for (int i = 0; i < 500 && services().alerts.empty(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(10);
    }
    return !services().alerts.empty();
  };
  // Inside a command the alert waits for its end.
  ++c().busy;
  c().FormatScan(pages);
  // The program must have run before the absence of an alert means anything; the rounds of events
  // after it give an alert that disregarded busy the chance to appear.
  WaitReally([&] { return !StandInCalls().empty(); }, 10);
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(services().alerts.empty());
  // Nothing else is called to tell that the command has ended: with busy back at zero, the alert
  // that was held back must come by itself while alertCame processes events.
  --c().busy;
  ASSERT_TRUE(alertCame());
  EXPECT_EQ(services().alerts[0].message,
            QString::fromStdString("The program \"xdg-email\" could not take the pages: xdg-email: no method available "
                                   "for opening 'mailto:'\nThe pages are saved in the folder \"" + out + "\"."));

  // The old alert has to go first, or alertCame would return at once and the checks would read the
  // mail program's message.
  services().alerts.clear();
  UseTarget(kTargetScan);
  const std::string desktop = env->Path("viewer.desktop");
  std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nName=Page Viewer\nExec=viewer %F\n";
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {desktop, "Page Viewer"}});
  c().iScanApplication = 1;
  c().FormatScan(pages);
  ASSERT_TRUE(alertCame());
  EXPECT_TRUE(services().alerts[0].message.contains("Failed to execute child process \"viewer\""))
      << services().alerts[0].message.toStdString();
  for (const std::string& p : pages) EXPECT_TRUE(Exists(p)) << p;
}

// The box opens as many rows as there are printers, so the whole list shows without scrolling, and
// filling it selects the first. An empty list has no current entry (-1) but a placeholder in its
// place.
TEST_F(DeliveryTargetTest, ThePrinterListHoldsThePrintersWithTheFirstChosen) {
  Start(kTargetCopy);
  services().printers = {"A", "B", "C"};
  c().setPrinterList();
  ASSERT_EQ(c().Copy_PrinterList->count(), 3);
  EXPECT_EQ(c().Copy_PrinterList->itemText(2), "C");
  EXPECT_EQ(c().Copy_PrinterList->currentIndex(), 0);
  EXPECT_EQ(c().Copy_PrinterList->maxVisibleItems(), 3);
  EXPECT_TRUE(c().Copy_PrinterList->placeholderText().isEmpty());
  // None: the empty box says so, and shows it.
  services().printers = {};
  c().setPrinterList();
  EXPECT_EQ(c().Copy_PrinterList->count(), 0);
  EXPECT_EQ(c().Copy_PrinterList->currentIndex(), -1);
  EXPECT_EQ(c().Copy_PrinterList->placeholderText(), "No printer");
  // The property alone does not prove that the text is drawn. The box is pictured with the
  // placeholder and again without it; two equal pictures would mean that the user sees an empty
  // box.
  const QImage told = c().Copy_PrinterList->grab().toImage();
  c().Copy_PrinterList->setPlaceholderText(QString());
  EXPECT_NE(told, c().Copy_PrinterList->grab().toImage()) << "the box shows nothing";
}

// Changing a control from code stands for the user's click only in part, so each handler is called
// by hand with its control, from which it takes the new value. Fitting to the page makes the scale
// meaningless, hence the slider that goes off and on with the box.
TEST_F(DeliveryTargetTest, TheCopyFormsControlsSetTheirMembers) {
  Start(kTargetCopy);
  c().Copy_FitToPage->setChecked(true);
  c().setCopyFitToPage(c().Copy_FitToPage);
  EXPECT_TRUE(c().bFitToPage);
  EXPECT_FALSE(c().Copy_FitToPage_Slider->isEnabled());
  c().Copy_FitToPage->setChecked(false);
  c().setCopyFitToPage(c().Copy_FitToPage);
  EXPECT_FALSE(c().bFitToPage);
  EXPECT_TRUE(c().Copy_FitToPage_Slider->isEnabled());

  // The text has two decimals and rounds halves up. 1.125 lies exactly between two of them and
  // must read 1.13, where printf's rounding to even gives 1.12. 0.755 is kept as a float just
  // below the half (about 0.754999995), so formatting that float plainly would show 0.75 and not
  // 0.76.
  for (auto [value, text] : {std::pair{0.755, "0.76"}, {1.0, "1.00"}, {1.125, "1.13"}, {0.5, "0.50"}}) {
    c().Copy_FitToPage_Slider->setFloatValue(value);
    c().setCopyFitToPageSlider(c().Copy_FitToPage_Slider);
    EXPECT_FLOAT_EQ(c().fFitToPageSize, float(value));
    EXPECT_EQ(c().Copy_FitToPage_Text->text(), text) << value;
  }

  c().Copy_CenterOnPage->setChecked(false);
  c().setCopyCenterOnPage(c().Copy_CenterOnPage);
  EXPECT_FALSE(c().bCenterOnPage);
  c().Copy_CenterOnPage->setChecked(true);
  c().setCopyCenterOnPage(c().Copy_CenterOnPage);
  EXPECT_TRUE(c().bCenterOnPage);

  services().printers = {"A", "B"};
  c().setPrinterList();
  c().Copy_PrinterList->setCurrentIndex(1);
  c().setCopyPrinterList(c().Copy_PrinterList);
  EXPECT_EQ(c().iPrinterList, 1);
}

// Tests of the path from collected pages to documents. The target and the file options are set
// first, then Collect writes the pages and locks the form as a scan would, and setTransfer turns
// them into documents. File option 1 puts all pages in one document, option 0 makes a document of
// each. The pages differ only in width, so the widths read back tell which page ended up where.
class TransferTest : public DeliveryTest {};

// Success is more than the document: the pages are gone, the count is back at 0 so that the next
// collection starts at T0, and the form that Collect locked is open again with nothing left to
// transfer.
TEST_F(TransferTest, ThreePagesMakeOnePdfInScanOrderAndAreDeletedAfterwards) {
  Start(kTargetPDF);
  c().iFileOption = 1;
  Collect(3);
  c().setTransfer(nullptr);
  EXPECT_EQ(Names(out), std::vector<std::string>{"Scan0001.pdf"});
  const std::string pdf = out + "/Scan0001.pdf";
  EXPECT_EQ(PdfPages(pdf), 3);
  EXPECT_EQ(PdfImageWidths(pdf), (std::vector<int>{100, 110, 120}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(Collected(i))) << i;
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_FALSE(c().bIsTransfer);
  EXPECT_FALSE(c().Transfer_Button->isEnabled());
  EXPECT_TRUE(c().PDF_FileName->isEnabled());
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
  EXPECT_TRUE(services().alerts.empty());
}

// With a document for each page the numbering runs backwards: the page collected last (120 wide)
// becomes Scan0001 and the first (100 wide) Scan0003. In one document the pages keep their order,
// 100, 110, 120.
TEST_F(TransferTest, PagesToATiffEachTheLastWithTheLowestNumberOrToOneTiffInScanOrder) {
  Start(kTargetFile);
  c().iFileFormat = 0;
  c().iFileOption = 0;
  Collect(3);
  c().setTransfer(nullptr);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"Scan0001.tif", "Scan0002.tif", "Scan0003.tif"}));
  EXPECT_EQ(TiffWidths(out + "/Scan0001.tif"), std::vector<int>{120});
  EXPECT_EQ(TiffWidths(out + "/Scan0003.tif"), std::vector<int>{100});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(Collected(i))) << i;
  EXPECT_EQ(c().iTempFileIndex, 0);

  // One document, delivered: the Scan target opens it.
  fs::remove_all(out);
  // Also makes the output folder again, which was just removed with all its files.
  UseTarget(kTargetScan);
  c().iFileFormat = 5;
  c().iFileOption = 1;
  c().iScanApplication = 0;
  Collect(3);
  c().setTransfer(nullptr);
  EXPECT_EQ(Names(out), std::vector<std::string>{"Scan0001.tif"});
  EXPECT_EQ(TiffWidths(out + "/Scan0001.tif"), (std::vector<int>{100, 110, 120}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(Collected(i))) << i;
  // The program gets the finished document once, not the pages it was made of.
  EXPECT_EQ(CallsOnceThere(1), (Calls{{"xdg-open", out + "/Scan0001.tif"}}));
  EXPECT_FALSE(c().bIsTransfer);
  EXPECT_TRUE(services().alerts.empty());
}

// A failed transfer must leave things as if the button had not been pressed: pages, count, locked
// form and button stay, and no half-written document remains. Otherwise the only copies of the
// scanned pages would be lost.
TEST_F(TransferTest, AWriterThatFailsKeepsEveryCollectedPage) {
  ASSERT_EQ(StartApp(), -1);
  struct Case {
    int target, format, option;
  } cases[] = {{kTargetPDF, 0, 1}, {kTargetFile, 0, 0}, {kTargetFile, 0, 1}};
  for (const Case& k : cases) {
    UseTarget(k.target);
    c().iFileFormat = k.format;
    c().iFileOption = k.option;
    services().alerts.clear();
    Collect(3);
    // Kept to compare the bytes, since a page that still exists could have been cut short or
    // rewritten.
    const std::string before = Slurp(Collected(2));
    {
      // The limit comes after Collect, whose pages would not fit either: the smallest has 100 x 20
      // = 2000 gray pixels, against 200 bytes allowed. The block ends it before the second
      // transfer, which needs the room.
      const FullDisk full(200);
      c().setTransfer(nullptr);
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exists(Collected(i))) << k.target << "/" << k.option << ": page " << i;
    EXPECT_EQ(Slurp(Collected(2)), before);
    // The name of the leftover file is only asked for when the check fails, thus when the folder
    // is not empty.
    EXPECT_TRUE(Names(out).empty()) << k.target << "/" << k.option << ": " << Names(out).front();
    EXPECT_EQ(c().iTempFileIndex, 3);
    EXPECT_TRUE(c().bIsTransfer);
    EXPECT_TRUE(c().Transfer_Button->isEnabled());
    ASSERT_EQ(services().alerts.size(), 1u) << k.target << "/" << k.option;
    EXPECT_TRUE(services().alerts[0].message.contains("could not be written"));
    EXPECT_TRUE(services().alerts[0].message.contains("kept"));
    // Pressed again with room on the disk, the same pages make their documents.
    c().setTransfer(nullptr);
    EXPECT_EQ(c().iTempFileIndex, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(Collected(i)));
    // Empties the folder for the next case, which checks that a failed writer leaves nothing
    // there.
    for (const std::string& name : Names(out)) fs::remove(out + "/" + name);
  }
}

// Four pages, 100 to 130 wide: the second is deleted and the third overwritten with text, so the
// document holds 100 and 130. A page that is gone can't be kept and is passed over without a word,
// while an unreadable file may still be of use and moves down to T0, with the count at 1. The
// alert counts from one: index 2 is "page 3".
TEST_F(TransferTest, AMissingPageIsLeftOutAndAnUnreadableOneStaysCollected) {
  ASSERT_EQ(StartApp(), -1);
  struct Case {
    int target, option;
    const char* document;
  } cases[] = {{kTargetPDF, 1, "Scan0001.pdf"}, {kTargetFile, 1, "Scan0001.tif"}};
  for (const Case& k : cases) {
    UseTarget(k.target);
    c().iFileFormat = 0;
    c().iFileOption = k.option;
    services().alerts.clear();
    Collect(4);
    fs::remove(Collected(1));
    std::ofstream(Collected(2), std::ios::trunc) << "BM not a page";
    c().setTransfer(nullptr);
    const std::string document = out + "/" + k.document;
    const std::vector<int> widths = k.target == kTargetPDF ? PdfImageWidths(document) : TiffWidths(document);
    EXPECT_EQ(widths, (std::vector<int>{100, 130})) << k.document;
    // The unreadable page stays, first of the collection now.
    EXPECT_EQ(Slurp(Collected(0)), "BM not a page");
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(Exists(Collected(i))) << k.document << ": " << i;
    EXPECT_EQ(c().iTempFileIndex, 1);
    EXPECT_TRUE(c().bIsTransfer);
    ASSERT_EQ(services().alerts.size(), 1u) << k.document;
    EXPECT_TRUE(services().alerts[0].message.contains("page 3")) << services().alerts[0].message.toStdString();
    EXPECT_FALSE(services().alerts[0].message.contains("page 2")) << services().alerts[0].message.toStdString();
    // The document, the page that stayed and the count are all cleared by hand, since the transfer
    // rightly left a page collected and the next case starts its own collection.
    fs::remove(document);
    fs::remove(Collected(0));
    c().iTempFileIndex = 0;
  }
}

// The page to delete is the one whose path was saved last. For a single file that path is emptied,
// so a second press finds nothing and says so. In a collection the count goes down with the page,
// and the Transfer button stays on until the last page is gone.
TEST_F(TransferTest, DeletingTheLastPageOfAFileOrOfTheCollection) {
  Start(kTargetFile);
  const std::string page = out + "/Scan0001.jpg";
  std::ofstream(page) << "jpeg";
  c().sSavePathByClosePreview = page;
  // The rotation, the close button and the mode control are put in the state of a page on show, so
  // that the checks below see them reset and not merely unchanged.
  c().iRotation_Even_Odd = 1;
  c().Preview_Close->show();
  c().Preview_Mode->setEnabled(true);
  c().setClosePreview(nullptr);
  EXPECT_FALSE(Exists(page));
  EXPECT_TRUE(c().sSavePathByClosePreview.empty());
  EXPECT_TRUE(c().Preview_Close->isHidden());
  EXPECT_FALSE(c().Preview_Mode->isEnabled());
  EXPECT_EQ(c().iRotation_Even_Odd, 0);
  EXPECT_TRUE(services().alerts.empty());
  c().setClosePreview(nullptr);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_EQ(services().alerts[0].title, "LumafolioScanner");
  EXPECT_EQ(services().alerts[0].message, "can't delete");
  EXPECT_EQ(services().alerts[0].button, "OK");

  services().alerts.clear();
  c().iFileFormat = 0;
  c().iFileOption = 1;
  Collect(2);
  c().sSavePathByClosePreview = Collected(1);
  c().setClosePreview(nullptr);
  EXPECT_FALSE(Exists(Collected(1)));
  EXPECT_TRUE(Exists(Collected(0)));
  EXPECT_EQ(c().iTempFileIndex, 1);
  EXPECT_TRUE(c().Transfer_Button->isEnabled());
  c().setClosePreview(nullptr);  // the page saved last is gone
  EXPECT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(Exists(Collected(0)));
  // The path is set by hand to the page that remains; the press before shows that the step does
  // not go on to an earlier page on its own.
  c().sSavePathByClosePreview = Collected(0);
  c().setClosePreview(nullptr);
  EXPECT_FALSE(Exists(Collected(0)));
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_FALSE(c().Transfer_Button->isEnabled());
}

TEST_F(TransferTest, ClosingTheWindowAsksBeforeCollectedPagesAreTransferredOrDiscarded) {
  Start(kTargetPDF);
  c().iFileOption = 1;
  // The answers as numbers in the order the question offers them; the recording services give them
  // back in place of a user.
  enum { kTransfer, kDiscard, kGoBack };
  // Going back keeps the window and the pages.
  Collect(2);
  services().questionAnswers = {kGoBack};
  c().setClose(nullptr);
  EXPECT_FALSE(c().isHidden());
  EXPECT_TRUE(Exists(Collected(1)));
  EXPECT_TRUE(c().bIsTransfer);
  // Discarding deletes them, unlocks the form and hides the window.
  calllog::Clear();
  services().questionAnswers = {kDiscard};
  c().setClose(nullptr);
  EXPECT_TRUE(c().isHidden());
  EXPECT_FALSE(Exists(Collected(0)));
  EXPECT_FALSE(Exists(Collected(1)));
  EXPECT_FALSE(c().bIsTransfer);
  EXPECT_EQ(c().iTempFileIndex, 0);
  EXPECT_TRUE(c().PDF_FileName->isEnabled());
  // Hiding the window this way also saves the user's state, once.
  EXPECT_EQ(calllog::Count("saveUserState"), 1);
  EXPECT_TRUE(Names(out).empty());
  // Transferring makes the document first.
  c().unhide();
  Collect(2);
  services().questionAnswers = {kTransfer};
  c().setClose(nullptr);
  EXPECT_TRUE(c().isHidden());
  EXPECT_EQ(PdfPages(out + "/Scan0001.pdf"), 2);
  EXPECT_FALSE(Exists(Collected(0)));
  // Not while a command runs (a program waited for lets the window's
  // events through).
  c().unhide();
  // No pages are collected at this point, so it is busy alone that keeps the window open.
  ++c().busy;
  c().setClose(nullptr);
  --c().busy;
  EXPECT_FALSE(c().isHidden());
  // Without pages nothing is asked.
  const size_t asked = services().questions.size();
  c().setClose(nullptr);
  EXPECT_TRUE(c().isHidden());
  EXPECT_EQ(services().questions.size(), asked);
  EXPECT_EQ(asked, 3u);
}

// Reads the stored list back from the settings file with the tests' own reader, so a change that
// only reached the window or the settings in memory does not pass.
class ApplicationListTest : public DeliveryTargetTest {
 protected:
  // A key that is not there reads as empty text, so absence is checked with Has.
  std::string Text(const std::string& key) {
    return ReadPlistIndependently(SettingsFile())["Scan/0/ADF/" + key].text;
  }
  bool Has(const std::string& key) { return ReadPlistIndependently(SettingsFile()).count("Scan/0/ADF/" + key) > 0; }
};

// Keys count from 0, so the third entry is stored under "2", and the new entry is chosen at once
// both in the file and in the panel. Nothing stops the same application from being added twice:
// the desktop entry fills the keys 3 and 4, which brings the list to its limit of five.
TEST_F(ApplicationListTest, AddingToTwoEntriesStoresTheThirdAndChoosesIt) {
  Start(kTargetScan);
  StandIn("page-viewer");
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {env->Path("bin/viewer"), "viewer"}});
  c().setScanApplication(nullptr);
  EXPECT_TRUE(c().WindowApplication->isVisible());
  services().fileAnswers = {QString::fromStdString(env->Path("bin/page-viewer"))};
  c().setScanApplicationAdd(nullptr);
  EXPECT_EQ(Text("Applications/2/Application"), env->Path("bin/page-viewer"));
  EXPECT_EQ(Text("Applications/2/ApplicationName"), "page-viewer");
  EXPECT_EQ(Text("ScanApplication"), "2");
  EXPECT_EQ(c().iScanApplication, 2);
  EXPECT_EQ(c().PanelApplication_ComboBox->count(), 3);
  EXPECT_EQ(c().PanelApplication_ComboBox->currentIndex(), 2);
  EXPECT_TRUE(c().PanelApplication_Remove->isEnabled());

  // A desktop entry is listed by its name.
  const std::string desktop = env->Path("viewer.desktop");
  // The translated name stands first on purpose: the entry must be listed by the plain Name line,
  // not by the first line that begins with Name.
  std::ofstream(desktop) << "[Desktop Entry]\nName[de]=Seitenbetrachter\nName=Page Viewer\nExec=viewer %F\n";
  services().fileAnswers = {QString::fromStdString(desktop)};
  c().setScanApplicationAdd(nullptr);
  EXPECT_EQ(Text("Applications/3/ApplicationName"), "Page Viewer");
  EXPECT_EQ(c().iScanApplication, 3);

  // Five entries: Add is off, and adds nothing.
  services().fileAnswers = {QString::fromStdString(desktop)};
  c().setScanApplicationAdd(nullptr);
  EXPECT_FALSE(c().PanelApplication_Add->isEnabled());
  // The handler is called although its button is off, and the file is compared byte for byte, so
  // the limit has to hold in the handler and not just in the button.
  const std::string five = Slurp(SettingsFile());
  services().fileAnswers = {QString::fromStdString(desktop)};
  c().setScanApplicationAdd(nullptr);
  EXPECT_EQ(Slurp(SettingsFile()), five);
  EXPECT_FALSE(Has("Applications/5/Application"));
}

// Two entries are stored, under 0 and 2. A key taken from their number would be 2 and overwrite
// "viewer"; the gap at 1 is filled instead.
TEST_F(ApplicationListTest, ANewEntryTakesTheFirstFreeKey) {
  Start(kTargetScan);
  StandIn("page-viewer");
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {}, {env->Path("bin/viewer"), "viewer"}});
  services().fileAnswers = {QString::fromStdString(env->Path("bin/page-viewer"))};
  c().setScanApplicationAdd(nullptr);
  EXPECT_EQ(Text("Applications/1/ApplicationName"), "page-viewer");
  EXPECT_EQ(Text("Applications/2/ApplicationName"), "viewer");
  EXPECT_EQ(Text("ScanApplication"), "1");
}

// The last entry moves into the gap, so the keys stay without holes: 0, 1, 2 becomes 0, 1 with B
// under 1. The choice falls back to the entry before the removed one, here 0, which can be neither
// edited nor removed.
TEST_F(ApplicationListTest, RemovingEntryOneOfThreeMovesTheLastDownAndChoosesTheOneBefore) {
  Start(kTargetScan);
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {"/usr/bin/a", "A"}, {"/usr/bin/b", "B"}});
  c().iScanApplication = 1;
  c().setScanApplicationRemove(nullptr);
  EXPECT_EQ(Text("Applications/1/ApplicationName"), "B");
  EXPECT_FALSE(Has("Applications/2/Application"));
  EXPECT_EQ(Text("ScanApplication"), "0");
  EXPECT_EQ(c().iScanApplication, 0);
  EXPECT_EQ(c().PanelApplication_ComboBox->count(), 2);
  EXPECT_FALSE(c().PanelApplication_Edit->isEnabled());
  EXPECT_FALSE(c().PanelApplication_Remove->isEnabled());
  // Entry 0 is fixed.
  const std::string before = Slurp(SettingsFile());
  c().setScanApplicationRemove(nullptr);
  EXPECT_EQ(Slurp(SettingsFile()), before);
}

// No answer is prepared for the first file question, which counts as cancelling and gives no
// alert. The second answer is a text file that is not executable and no desktop entry, and the one
// alert is for it.
TEST_F(ApplicationListTest, WhatAddsNothing) {
  Start(kTargetScan);
  SetApplications({{"/usr/bin/xdg-open", "Default application"}});
  const std::string before = Slurp(SettingsFile());
  c().setScanApplicationAdd(nullptr);  // cancelled
  const std::string text = env->Path("notes.txt");
  std::ofstream(text) << "not a program";
  services().fileAnswers = {QString::fromStdString(text)};
  c().setScanApplicationAdd(nullptr);
  EXPECT_EQ(Slurp(SettingsFile()), before);
  ASSERT_EQ(services().alerts.size(), 1u);
  EXPECT_TRUE(services().alerts[0].message.contains("neither a program nor a desktop entry"));
  EXPECT_EQ(c().iScanApplication, 0);
}

TEST_F(ApplicationListTest, ChoosingAnEntryWritesNothingAndEditShowsIt) {
  Start(kTargetScan);
  SetApplications({{"/usr/bin/xdg-open", "Default application"}, {"/usr/bin/a", "A"}});
  c().setScanApplication(nullptr);
  // Read after the panel was opened, so that only the choice itself is tested for writing to the
  // file.
  const std::string before = Slurp(SettingsFile());
  c().PanelApplication_ComboBox->setCurrentIndex(1);
  c().setScanApplicationSelect(c().PanelApplication_ComboBox);
  EXPECT_EQ(c().iScanApplication, 1);
  EXPECT_EQ(Slurp(SettingsFile()), before);
  EXPECT_TRUE(c().PanelApplication_Edit->isEnabled());
  c().setScanApplicationEdit(nullptr);
  EXPECT_EQ(c().PanelDialog_Application->text(), "/usr/bin/a");
  EXPECT_EQ(c().PanelDialog_ApplicationName->text(), "A");
  EXPECT_TRUE(c().WindowDialog->isVisible());
  // Closing the panel brings the choice back to the Scan form: its own list shows both entries
  // with the chosen one current.
  c().setScanApplicationClose(nullptr);
  EXPECT_FALSE(c().WindowApplication->isVisible());
  EXPECT_EQ(c().Scan_Application->count(), 2);
  EXPECT_EQ(c().Scan_Application->currentIndex(), 1);
}

}  // namespace
