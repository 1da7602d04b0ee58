// Files replaced whole or not at all: through bytes, a stream or a
// descriptor; a writer's failure, a missing folder and a full disk (a file-size
// limit in a child process) leave the old file and no temporary file.
#include "AtomicFile.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dravex-atomic-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    target = dir + "/doc.bin";
    std::ofstream(target) << "old contents";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string contents() const {
    std::ifstream in(target, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
  std::string dir, target;
};

TEST_F(AtomicFile, BytesAStreamOrADescriptorReplaceTheFile) {
  std::string error;
  ASSERT_TRUE(cf::WriteFileAtomically(target, "from bytes", 10, &error)) << error;
  EXPECT_EQ(contents(), "from bytes");
  ASSERT_TRUE(cf::WriteFileAtomically(
      target, [](std::FILE* f, std::string*) { return std::fputs("through the stream", f) >= 0; }, &error))
      << error;
  EXPECT_EQ(contents(), "through the stream");
  // A writer that hands a duplicate of the descriptor to a library which
  // closes it when done.
  ASSERT_TRUE(cf::WriteFileAtomically(
      target,
      [](std::FILE* f, std::string*) {
        const int fd = dup(fileno(f));
        const bool ok = write(fd, "by descriptor", 13) == 13;
        close(fd);
        return ok;
      },
      &error))
      << error;
  EXPECT_EQ(contents(), "by descriptor");
  // A bare file name is written in the current folder.
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  EXPECT_TRUE(cf::WriteFileAtomically("here.bin", "x", 1, &error)) << error;
  fs::current_path(was);
  EXPECT_TRUE(fs::exists(dir + "/here.bin"));
  EXPECT_EQ(entries(), 2u);  // no temporary file left behind
}

TEST_F(AtomicFile, TheModeIsTheOneAskedForLessTheUmask) {
  const mode_t old = umask(022);
  const bool plain = cf::WriteFileAtomically(target, "a", 1);
  const auto plainMode = fs::status(target).permissions();
  const bool owner = cf::WriteFileAtomically(target, "b", 1, nullptr, 0600);
  const auto ownerMode = fs::status(target).permissions();
  umask(old);
  ASSERT_TRUE(plain && owner);
  EXPECT_EQ(plainMode, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(ownerMode, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFile, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  std::string error;
  EXPECT_FALSE(cf::WriteFileAtomically(
      target,
      [](std::FILE* f, std::string* why) {
        std::fputs("half of it", f);
        *why = "the encoder gave up";
        return false;
      },
      &error));
  EXPECT_NE(error.find("the encoder gave up"), std::string::npos) << error;
  EXPECT_NE(error.find(target), std::string::npos) << error;
  // A writer that fails without a word still gets a reason.
  error.clear();
  EXPECT_FALSE(cf::WriteFileAtomically(target, [](std::FILE*, std::string*) { return false; }, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(cf::WriteFileAtomically(dir + "/no/such/folder/doc.bin", "x", 1, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(cf::WriteFileAtomically(dir + "/", "x", 1, &error));
  EXPECT_EQ(contents(), "old contents");
  EXPECT_EQ(entries(), 1u);
}

// A full disk: the file may not grow past 1000 bytes. The writes fail at
// once, at stdio's flush (what a library's buffered stream leaves), or in a
// writer that does not check what it wrote; unsynced as synced.
TEST_F(AtomicFile, AFullDiskLeavesTheOldFile) {
  const std::vector<char> big(4000, 'x');
  const std::vector<cf::FileWriter> writers = {
      nullptr,
      [&](std::FILE* f, std::string*) { return std::fwrite(big.data(), 1, 2000, f) == 2000; },  // buffered
      [&](std::FILE* f, std::string*) {
        for (int i = 0; i < 40; ++i) std::fwrite(big.data(), 1, big.size(), f);
        return true;
      },
  };
  for (const bool unsynced : {false, true})
    for (size_t k = 0; k < writers.size(); ++k) {
      const int code = testsupport::RunInChild([&] {
        if (!testsupport::LimitFileSize(1000)) return 3;
        std::string error;
        const bool ok = writers[k] ? cf::WriteFileAtomically(target, writers[k], &error, 0666, unsynced)
                                   : cf::WriteFileAtomically(target, big.data(), big.size(), &error, 0666, unsynced);
        return ok ? 1 : error.empty() ? 2 : 0;
      });
      EXPECT_EQ(code, 0) << "writer " << k << " unsynced " << unsynced << " (1: reported success, 2: no reason)";
      EXPECT_EQ(contents(), "old contents") << "writer " << k;
      EXPECT_EQ(entries(), 1u) << "writer " << k;
    }
}

// A file written unsynced is whole under its name; syncing it later
// succeeds, and fails with the reason for a file that is not there.
TEST_F(AtomicFile, AnUnsyncedFileIsWholeAndSyncedLater) {
  std::string error;
  ASSERT_TRUE(cf::WriteFileAtomically(target, "scratch", 7, &error, 0666, true)) << error;
  EXPECT_EQ(contents(), "scratch");
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(cf::SyncFile(target, &error)) << error;
  EXPECT_FALSE(cf::SyncFile(dir + "/missing.bin", &error));
  EXPECT_NE(error.find("missing.bin"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// A new file appears under its name whole or not at all: a file that took
// the name while the write ran stays as it is and the write fails, leaving
// no temporary file; a file that stood there before is replaced.
TEST_F(AtomicFile, ANewFileIsNeverPutOverOneThatCameMeanwhile) {
  const std::string fresh = dir + "/new.bin";
  std::string error;
  EXPECT_FALSE(cf::WriteFileAtomically(
      fresh,
      [&](std::FILE* f, std::string*) {
        std::ofstream(fresh) << "another writer's";
        return std::fputs("ours", f) >= 0;
      },
      &error));
  EXPECT_NE(error.find("another file took its name while it was written"), std::string::npos) << error;
  std::ifstream in(fresh);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another writer's");
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(cf::WriteFileAtomically(target, "replaced", 8, &error)) << error;
  EXPECT_EQ(contents(), "replaced");
}

// The journal names each temporary file while its write runs: a process
// killed in the middle of a write leaves its temporary file and the entry,
// which the next clearing removes; a normal write leaves no entry; the
// entry of a process still running is left to it, and an entry that names
// something else than a temporary file of its process removes nothing.
TEST_F(AtomicFile, TheJournalFindsWhatAKilledWriteLeft) {
  const std::string journal = dir + "/journal";
  fs::create_directories(journal);
  cf::SetWriteJournal(journal);
  std::string error;
  ASSERT_TRUE(cf::WriteFileAtomically(target, "whole", 5, &error)) << error;
  EXPECT_TRUE(fs::is_empty(journal));

  const int code = testsupport::RunInChild([&] {
    cf::WriteFileAtomically(target, [](std::FILE* f, std::string*) {
      std::fputs("half of it", f);
      std::fflush(f);
      ::kill(::getpid(), SIGKILL);
      return true;
    });
    return 0;
  });
  EXPECT_EQ(code, -1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".doc.bin.", 0) == 0) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(std::distance(fs::directory_iterator(journal), fs::directory_iterator()), 1);

  // A process still running, and an entry that names a file of the user's.
  const pid_t running = fork();
  if (running == 0) {
    ::pause();
    _exit(0);
  }
  const std::string theirs = dir + "/." + "doc.bin." + std::to_string(running) + ".0";
  std::ofstream(theirs) << "theirs";
  fs::create_symlink(theirs, journal + "/" + std::to_string(running) + ".0");
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string users = dir + "/notes.txt";
  std::ofstream(users) << "mine";
  fs::create_symlink(users, journal + "/" + std::to_string(ended) + ".0");

  EXPECT_EQ(cf::ClearUnfinishedWrites(), left);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_EQ(contents(), "whole");
  std::vector<std::string> entriesLeft;
  for (const auto& e : fs::directory_iterator(journal)) entriesLeft.push_back(e.path().filename().string());
  EXPECT_EQ(entriesLeft, std::vector<std::string>{std::to_string(running) + ".0"});
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  cf::SetWriteJournal({});
}

}  // namespace
