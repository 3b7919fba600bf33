// Opening a store link on a desktop: it goes to xdg-open, found along the
// PATH, and whether it opened is heard when xdg-open exits, on a thread that
// awaited it; without an xdg-open, or when it fails, the link is reported as
// not opened with the reason.
#include "platform/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace store_test {

namespace {

namespace fs = std::filesystem;

class LinkOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolv_store_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    if (const char* path = std::getenv("PATH")) savedPath = path;
  }
  void TearDown() override {
    if (savedPath) ::setenv("PATH", savedPath->c_str(), 1);
    else ::unsetenv("PATH");
    fs::remove_all(dir);
  }
  // A stand-in for xdg-open in `where`, running `body` after writing the link
  // it was given into the folder's "given" file.
  void installOpener(const fs::path& where, const std::string& body) {
    fs::create_directories(where);
    std::ofstream(where / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (where / "given").string() << "'\n"
                                      << body << "\n";
    fs::permissions(where / "xdg-open", fs::perms::owner_all);
  }
  static std::string read(const fs::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  }

  // What one opening told, and on which thread.
  struct Heard {
    std::mutex mutex;
    std::vector<foundation::Status> outcomes;
    std::vector<std::thread::id> threads;
  };
  store::LinkOpener::Completion record(Heard& heard) {
    return [&heard](foundation::Status opened) {
      std::lock_guard lock(heard.mutex);
      heard.outcomes.push_back(std::move(opened));
      heard.threads.push_back(std::this_thread::get_id());
    };
  }

  fs::path dir;
  std::optional<std::string> savedPath;
};

TEST_F(LinkOpenerTest, TheOpenersExitSaysWhetherTheLinkOpened) {
  const std::string link = "https://apps.store.invalid/app/id1000000001";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: opened
  } cases[] = {
      {"succeeds", "exit 0", ""},
      // What xdg-open does on a computer without a browser or a desktop.
      {"fails", "exit 1", "The link " + link + " could not be opened: xdg-open exited with status 1"},
      {"fails otherwise", "exit 4", "The link " + link + " could not be opened: xdg-open exited with status 4"},
      {"is killed", "kill -9 $$", "The link " + link + " could not be opened: xdg-open was ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bin = dir / c.name;
    installOpener(bin, c.body);
    ::setenv("PATH", bin.c_str(), 1);
    Heard heard;
    store::LinkOpener opener;
    opener.open(link, record(heard));
    opener.waitForOpeners();
    EXPECT_EQ(read(bin / "given"), link);
    ASSERT_EQ(heard.outcomes.size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(heard.outcomes[0].ok()) << heard.outcomes[0].error().text();
    } else {
      ASSERT_FALSE(heard.outcomes[0].ok());
      EXPECT_EQ(heard.outcomes[0].error().domain, store::kStoreErrorDomain);
      EXPECT_EQ(heard.outcomes[0].error().description, c.error);
    }
    // Heard where the opener was awaited, not on the caller's thread.
    EXPECT_NE(heard.threads[0], std::this_thread::get_id());
  }
}

// The caller is not held while the opener runs: open returns before it ends.
TEST_F(LinkOpenerTest, OpenReturnsWhileTheOpenerStillRuns) {
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Blocks until the test writes to the pipe, then fails.
  installOpener(dir / "bin", "read line < '" + release.string() + "'\nexit 3");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  Heard heard;
  store::LinkOpener opener;
  opener.open("https://apps.store.invalid/app/id1000000002", record(heard));
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.outcomes.empty());
  }
  // Opening the pipe for writing waits for the opener to read it: it is running.
  std::ofstream(release) << "go\n";
  opener.waitForOpeners();
  ASSERT_EQ(heard.outcomes.size(), 1u);
  ASSERT_FALSE(heard.outcomes[0].ok());
  EXPECT_NE(heard.outcomes[0].error().description.find("exited with status 3"), std::string::npos);
}

// An owner that goes while an opener still runs is not held by it, and hears nothing.
TEST_F(LinkOpenerTest, GoingAwayDoesNotWaitForTheOpener) {
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  installOpener(dir / "bin", "read line < '" + release.string() + "'");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  Heard heard;
  {
    store::LinkOpener opener;
    opener.open("https://apps.store.invalid/app/id1000000002", record(heard));
  }
  EXPECT_TRUE(heard.outcomes.empty());
  // Lets the orphaned opener end.
  std::ofstream(release) << "go\n";
}

// An opener that keeps running (as xdg-open does when it becomes the browser)
// holds none of the program's standard streams: a reader of the program's
// output sees its end when the program ends, not when the browser does.
TEST_F(LinkOpenerTest, ARunningOpenerHoldsNoneOfTheProgramsStreams) {
  const fs::path release = dir / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  installOpener(dir / "bin", "read line < '" + release.string() + "'");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  store::LinkOpener opener;
  Heard heard;
  struct Stream {
    int fd, saved, read = -1;
  } streams[] = {{STDOUT_FILENO, -1}, {STDERR_FILENO, -1}};
  std::fflush(nullptr);
  // The program's output goes to pipes while the opener starts.
  for (Stream& s : streams) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    s.saved = ::dup(s.fd);
    ASSERT_GE(s.saved, 0);
    ASSERT_EQ(::dup2(ends[1], s.fd), s.fd);
    ::close(ends[1]);
    s.read = ends[0];
  }
  opener.open("https://apps.store.invalid/app/id1000000002", record(heard));
  for (Stream& s : streams) {
    ::dup2(s.saved, s.fd);
    ::close(s.saved);
  }
  // The program holds no writer now; the opener is still running (it waits
  // for the test), so only its holding a writer could keep each pipe open.
  for (const Stream& s : streams) {
    pollfd ended{s.read, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "fd " << s.fd;
    EXPECT_TRUE(ended.revents & POLLHUP) << "the running opener holds fd " << s.fd;
    ::close(s.read);
  }
  std::ofstream(release) << "go\n";
  opener.waitForOpeners();
  ASSERT_EQ(heard.outcomes.size(), 1u);
  EXPECT_TRUE(heard.outcomes[0].ok()) << heard.outcomes[0].error().text();
}

TEST_F(LinkOpenerTest, WithoutAnOpenerOnThePathTheLinkIsReportedNotOpened) {
  const std::string link = "https://apps.store.invalid/app/id1000000003";
  // An empty folder; one holding an xdg-open that may not run; one holding a
  // folder of that name.
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "not-runnable");
  std::ofstream(dir / "not-runnable" / "xdg-open") << "#!/bin/sh\n";
  fs::permissions(dir / "not-runnable" / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "folder" / "xdg-open");
  for (const char* path : {"empty", "not-runnable", "folder"}) {
    ::setenv("PATH", (dir / path).c_str(), 1);
    Heard heard;
    store::LinkOpener opener;
    opener.open(link, record(heard));
    opener.waitForOpeners();
    ASSERT_EQ(heard.outcomes.size(), 1u) << path;
    ASSERT_FALSE(heard.outcomes[0].ok()) << path;
    EXPECT_EQ(heard.outcomes[0].error().domain, store::kStoreErrorDomain);
    EXPECT_EQ(heard.outcomes[0].error().description,
              "The link " + link + " could not be opened: there is no xdg-open on the PATH to open it with");
  }
}

TEST_F(LinkOpenerTest, AnOpenerFurtherAlongThePathIsGivenTheLink) {
  installOpener(dir / "bin", "exit 0");
  fs::create_directories(dir / "empty");
  ::setenv("PATH", ((dir / "empty").string() + "::" + (dir / "bin").string()).c_str(), 1);
  Heard heard;
  store::LinkOpener opener;
  const std::string link = "https://apps.store.invalid/app/id1000000001";
  // Several at once, each awaited and told on its own.
  for (int i = 0; i < 3; ++i) opener.open(link, record(heard));
  opener.waitForOpeners();
  ASSERT_EQ(heard.outcomes.size(), 3u);
  for (const auto& opened : heard.outcomes) EXPECT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(read(dir / "bin" / "given"), link);
}

}  // namespace

}  // namespace store_test
