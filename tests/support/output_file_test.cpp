// Outputs written under a temporary name: what every writer of an output file shares (write_file
// and the streamed writers alike), the temporaries' removal on termination signals, and the
// removal of a dead writer's leftovers.
#include "support/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "support/file.h"
#include "tests/testkit/run_process.h"

namespace {

using kiv_support::OutputFile;
using kiv_support::TemporaryFile;

using kiv_testkit::read_text;
using kiv_testkit::TempDir;

// The names in `dir`, sorted.
std::vector<std::string> names(const TempDir& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.path().c_str());
  for (dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  if (d != nullptr) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int open_directory(const TempDir& dir) {
  return ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Every writer goes through the same file mechanics: through links to the file they lead to,
// keeping an existing file's mode, at any valid name length, leaving no temporary.
TEST(WriteFile, ReplacesTheFileALinkLeadsToKeepingItsMode) {
  TempDir dir;
  ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
  ASSERT_TRUE(kiv_support::write_file(dir.file("target"), bytes_of("old")).ok());
  ASSERT_EQ(::chmod(dir.file("target").c_str(), 0604), 0);
  const std::string long_name(255, 'x');
  for (const std::string& name : {std::string("link"), long_name}) {
    SCOPED_TRACE(name.size());
    ASSERT_TRUE(kiv_support::write_file(dir.file(name), bytes_of("new " + name)).ok());
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(dir.file("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_text(dir.file("target")), "new link");
  EXPECT_EQ(read_text(dir.file(long_name)), "new " + long_name);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"link", "target", long_name}));
}

TEST(WriteFile, FailuresAreTheSystemsErrorsAndLeaveNothing) {
  TempDir dir;
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing/out"), "No such file or directory (os error 2)"},
      {dir.file(""), "Is a directory (os error 21)"},
      {dir.file("loop"), "Too many levels of symbolic links (os error 40)"},
      {dir.file(std::string(256, 'x')), "File name too long (os error 36)"},
      {"/dev/full", "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = kiv_support::write_file(c.path, bytes_of("bytes"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), c.message);
  }
  EXPECT_EQ(names(dir), std::vector<std::string>{"loop"});
}

// A temporary is removed when it is dropped unpublished, when it is published it is the file.
TEST(TemporaryFile, IsRemovedUnlessPublished) {
  TempDir dir;
  const kiv_support::OwnedFd directory(open_directory(dir));
  {
    auto dropped = TemporaryFile::create(directory.get(), ".part");
    ASSERT_TRUE(dropped.ok());
    EXPECT_TRUE(dropped->name().starts_with(".kiv-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(dropped->name().ends_with(".part"));
    EXPECT_EQ(names(dir), std::vector<std::string>{dropped->name()});
  }
  EXPECT_EQ(names(dir), std::vector<std::string>{});
  auto kept = TemporaryFile::create(directory.get());
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kiv_support::write_all(kept->fd(), "whole").ok());
  ASSERT_TRUE(kept->publish("final").ok());
  EXPECT_EQ(names(dir), std::vector<std::string>{"final"});
  EXPECT_EQ(read_text(dir.file("final")), "whole");
}

// Every signal whose default action ends the process removes every temporary of the process,
// then ends it as the signal does. Previously only HUP, INT, QUIT and TERM did.
TEST(TemporaryFile, TerminationSignalsRemoveTemporaries) {
  for (const int signal :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
        SIGPOLL, SIGPWR, SIGSYS, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(::sigabbrev_np(signal) ? ::sigabbrev_np(signal) : std::to_string(signal));
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit no_core {};  // the signals that dump a core need not
      ::getrlimit(RLIMIT_CORE, &no_core);
      no_core.rlim_cur = 0;
      ::setrlimit(RLIMIT_CORE, &no_core);
      const kiv_support::OwnedFd directory(open_directory(dir));
      auto first = TemporaryFile::create(directory.get(), ".a");
      auto output = OutputFile::create(dir.file("out"));
      if (!first.ok() || !output.ok()) ::_exit(10);
      ::raise(signal);
      ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(names(dir), std::vector<std::string>{});
  }
}

// Only a temporary whose writer is gone and that has not changed for the given age is removed.
TEST(RemoveStaleTemporaries, RemovesOnlyADeadWritersOldTemporaries) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), living = std::to_string(::getppid());
  const std::string mine = std::to_string(::getpid());
  const struct {
    std::string name;
    bool old;
    bool removed;
  } cases[] = {
      {".kiv-" + dead + "-00000000000000aa.kernel.tb", true, true},
      {".kiv-" + dead + "-00000000000000ab", false, false},     // recent
      {".kiv-" + living + "-00000000000000ac", true, false},    // its writer runs
      {".kiv-" + mine + "-00000000000000ad", true, false},      // this process's
      {".kiv-" + dead + "x-00000000000000ae", true, false},     // not a name of ours
      {".kiv--00000000000000af", true, false},                  //
      {"kernel.o", true, false},                                //
      {".kiv-" + dead + "-00000000000000b0.dir", true, false},  // a directory
  };
  TempDir dir;
  const time_t two_hours_ago = ::time(nullptr) - 7200;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.name.ends_with(".dir")) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(kiv_support::write_file(path, bytes_of("x")).ok());
    }
    const timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
    if (c.old) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
  const kiv_support::OwnedFd directory(open_directory(dir));
  kiv_support::remove_stale_temporaries(directory.get(), std::chrono::seconds(3600));
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (!c.removed) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir), expected);
}

}  // namespace
