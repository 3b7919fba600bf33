#include "app/Storyboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/LogCapture.h"

namespace Storyboard_test {

namespace {

// "New Release" on a computer whose xdg-open cannot open the link (none on
// the PATH, or one that fails, as on a Debian without a browser or desktop):
// the tap is logged with the link and the reason, not lost; an opener that
// succeeds logs nothing.
TEST(StoreLink, ALinkThatDidNotOpenIsLoggedWithTheReason) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/tolv_link_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::optional<std::string> savedPath;
  if (const char* path = std::getenv("PATH")) savedPath = path;
  const std::string link = "https://apps.store.invalid/app/id1000000003";
  struct Case {
    const char* opener;  // the stand-in's body, or none on the PATH
    std::string logged;  // empty: nothing
  } cases[] = {
      {nullptr, "The link " + link + " could not be opened: there is no xdg-open on the PATH to open it with"},
      {"exit 1", "The link " + link + " could not be opened: xdg-open exited with status 1"},
      {"exit 0", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path bin = dir / std::to_string(n++);
    fs::create_directories(bin);
    if (c.opener) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\n" << c.opener << "\n";
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    ::setenv("PATH", bin.c_str(), 1);
    testkit::LogCapture log;
    store::LinkOpener opener;
    app::openStoreLink(opener, link);
    opener.waitForOpeners();
    EXPECT_EQ(log.lines(), c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << (c.opener ? c.opener : "no opener");
  }
  if (savedPath) ::setenv("PATH", savedPath->c_str(), 1);
  else ::unsetenv("PATH");
  fs::remove_all(dir);
}

}  // namespace

}  // namespace Storyboard_test
