/*
 * Tests the foundation layer's services one area at a time. The areas are JSON; the file helpers
 * (atomic writes, locks, moving aside, read limits, folder modes); percent encoding and URLs;
 * digests, UUIDs and random draws; regular expressions measured in UTF-16 units; notifications;
 * process, device and bundle facts; the data-home paths; bounded log lines; and process exit while
 * a worker runs. Tests that need another process fork one, learn its result from its exit status
 * or a pipe, and let it leave with _exit. Each test gets a folder of its own from
 * testkit::TemporaryHome, and tests that point Paths elsewhere set it back to that home before
 * they end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Random.h"
#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/ExitRace.h"
#include "testing/ForkedChild.h"
#include "testing/TemporaryHome.h"

namespace foundation {

namespace services_test {
namespace {

// Numbers keep the kind their text shows. An integer stays an integer down to INT64_MIN, while a
// decimal point, an exponent or a value above INT64_MAX makes a double. Each case is parsed,
// serialized and parsed again, and both results must equal the expected value. Top-level fragments
// (a string, a number, null) are accepted.
TEST(JSON, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Object expected;
  } cases[] = {
      {"1", 1},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", 18446744073709551615.0},
      {"1.0", 1.0},
      {"2.5e-3", 0.0025},
      {"true", true},
      {"null", Object()},
      {"\"fragment \\u00e9\"", "fragment \xC3\xA9"},
      {"{\"a\":[1,{\"b\":false}],\"a2\":\"x\"}", Dictionary{{"a", Array{1, Dictionary{{"b", false}}}}, {"a2", "x"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parseJSON(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().description;
    EXPECT_TRUE(*parsed == c.expected) << c.text << " gave " << parsed->description();
    auto again = parseJSON(*serializeJSON(*parsed));
    EXPECT_TRUE(*again == c.expected) << c.text;
  }
}

TEST(JSON, BadInputAndUnrepresentableValuesAreErrors) {
  // 100000 opening brackets: nesting this deep must be refused as kJSONCorrupt like any other bad
  // text.
  std::string deep(100000, '[');
  // The texts cover no input, an unclosed object, a trailing comma, single-quoted keys, a string
  // that is not UTF-8, two values in a row, and numbers beyond the range of a double.
  for (std::string text : {std::string(""), std::string("{"), std::string("[1,]"), std::string("{'a':1}"),
                           std::string("\"\xFF\""), std::string("1 2"), std::string("[1e400]"),
                           std::string("-1e309"), deep}) {
    auto parsed = parseJSON(text);
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 20);
    EXPECT_EQ(parsed.error().code, kJSONCorrupt);
  }
  // Values JSON cannot hold: NaN, infinity, data, dates, and text that is not UTF-8 inside an
  // array.
  for (const Object& value : {Object(std::nan("")), Object(HUGE_VAL), Object(Data{1}), Object(Date{0}),
                              Object(Array{std::string("\xFF")})}) {
    auto text = serializeJSON(value);
    ASSERT_FALSE(text.ok()) << value.description();
    EXPECT_EQ(text.error().code, kJSONInvalidObject);
  }
}

// A failed write leaves the earlier file in place. A corrupt file is reported as an error and is
// also left where it is, unlike the user-defaults domains, which move theirs aside.
TEST(JSON, CorruptFileIsAnErrorAndStaysInPlace) {
  testkit::TemporaryHome home;
  std::string path = home.dataHome() + "/state.json";
  ASSERT_TRUE(writeJSONFile(path, Dictionary{{"n", 1}}).ok());
  EXPECT_FALSE(writeJSONFile(path, Dictionary{{"n", Data{1}}}).ok());
  EXPECT_EQ(*readJSONFile(path), Object(Dictionary{{"n", 1}}));
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("{\"n\":")).ok());
  EXPECT_EQ(readJSONFile(path).error().code, kJSONCorrupt);
  EXPECT_TRUE(fileExists(path));
}

TEST(JSON, TextLongerThanTheLimitIsRefused) {
  // An array of zeros takes the most memory for its length.
  std::string zeros = "[0";
  while (zeros.size() <= kJSONMaxLength) zeros += ",0";
  // ",0" is added while the size is at most kJSONMaxLength, so the loop stops one or two
  // characters past the limit, and the bracket adds one more.
  zeros += "]";
  auto parsed = parseJSON(zeros);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().code, kJSONTooLarge);
  // A text of exactly kJSONMaxLength characters (the array's three plus spaces) is still accepted:
  // the limit itself is allowed.
  EXPECT_TRUE(parseJSON("[0]" + std::string(kJSONMaxLength - 3, ' ')).ok());

  testkit::TemporaryHome home;
  std::string path = home.dataHome() + "/large.json";
  ASSERT_TRUE(writeFileAtomically(path, zeros).ok());
  EXPECT_EQ(readJSONFile(path).error().code, kJSONTooLarge);
  // A string of kJSONMaxLength characters is longer than the limit once quoted and bracketed, so
  // the write is refused and the larger file already there stays as it was.
  EXPECT_EQ(writeJSONFile(path, Array{std::string(kJSONMaxLength, 'a')}).error().code, kJSONTooLarge);
  EXPECT_EQ(readFile(path)->size(), zeros.size());
}

// Replacing a file through a temporary and a rename makes a new file. The exclusion from backup
// set on the old file must carry over, and a file that had none must not gain it.
TEST(Files, AtomicWriteKeepsTheBackupExclusionOfTheFileItReplaces) {
  testkit::TemporaryHome home;
  std::string excluded = home.dataHome() + "/excluded.bin";
  std::string included = home.dataHome() + "/included.bin";
  ASSERT_TRUE(writeFileAtomically(excluded, std::string_view("old")).ok());
  ASSERT_TRUE(writeFileAtomically(included, std::string_view("old")).ok());
  ASSERT_TRUE(setExcludedFromBackup(excluded, true).ok());

  ASSERT_TRUE(writeFileAtomically(excluded, std::string_view("new")).ok());
  ASSERT_TRUE(writeFileAtomically(included, std::string_view("new")).ok());
  EXPECT_TRUE(isExcludedFromBackup(excluded));
  EXPECT_FALSE(isExcludedFromBackup(included));
  EXPECT_EQ(*readFile(excluded), Data({'n', 'e', 'w'}));
}

// The next atomic write of a file removes the temporaries its dead writers left. A temporary under
// a lock stays, and so do files that only resemble the pattern.
TEST(Files, AtomicWriteRemovesTemporariesOfDeadWritersOnlyAndWritesPrivateFiles) {
  testkit::TemporaryHome home;
  const std::string folder = home.dataHome() + "/prefs";
  const std::string path = folder + "/suite.plist";
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("old")).ok());
  // What a writer killed before its rename leaves: temporaries nobody holds.
  for (const char* name : {"suite.plist.tmp.a1B2c3", "suite.plist.tmp.zzzzzz"})
    ASSERT_TRUE(writeFileAtomically(folder + "/" + name, std::string_view("partial")).ok());
  // A writer still at work holds its own; other files only look alike.
  const std::string live = folder + "/suite.plist.tmp.LIVE00";
  ASSERT_TRUE(writeFileAtomically(live, std::string_view("in progress")).ok());
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock on a descriptor of its own stands for a writer still at work, and the atomic write must
  // see the lock and leave this temporary.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The dead writers' names have a six-character suffix after ".tmp."; "short" has five, the
  // second name belongs to another file, and the third is a corrupt copy, so all three stay.
  const std::string lookalikes[] = {"suite.plist.tmp.short", "other.plist.tmp.a1B2c3", "suite.plist.corrupt"};
  for (const auto& name : lookalikes) ASSERT_TRUE(writeFileAtomically(folder + "/" + name, std::string_view("x")).ok());

  // Written while this test still holds the lock on the live temporary; the descriptor is closed
  // only after the write.
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("new")).ok());
  ::close(held);
  auto names = contentsOfDirectory(folder).value();
  std::sort(names.begin(), names.end());
  // The two unlocked temporaries are gone. The locked temporary, the five-character suffix, the
  // other file's temporary and the corrupt copy remain.
  EXPECT_EQ(names, (std::vector<std::string>{"other.plist.tmp.a1B2c3", "suite.plist", "suite.plist.corrupt",
                                             "suite.plist.tmp.LIVE00", "suite.plist.tmp.short"}));
  EXPECT_EQ(*readFile(path), Data({'n', 'e', 'w'}));

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With no mode given, the file is written 0600, readable by its owner only; a mode that is given
  // (0644) is applied exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("shared"), 0644).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A lock goes with the process that took it: a child that process forked
// without exec, and that outlives it, holds none of it. Both the lock on a
// file and the one on a folder (the settings lock theirs).
TEST(Files, ALockGoesWithTheProcessThatTookItNotWithAChildItForked) {
  // A flock lock belongs to the open file description, which a child forked without exec shares
  // through every descriptor it inherits. So the lock is free after its taker ends only if the
  // child holds no such descriptor.
  testkit::TemporaryHome home;
  for (const std::string& path : {home.root() + "/settings.lock", home.root()}) {
    SCOPED_TRACE(path);
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      foundation::FileLock lock(path);
      // The grandchild is forked only while the lock is held. Otherwise -1 is written, so the
      // parent fails with a message instead of waiting forever at its read.
      const pid_t child = lock.held() ? ::fork() : -1;
      if (child == 0) {
        // Said by the child itself: it has run since the fork, as any code
        // of a forked child runs after the fork's handlers.
        const pid_t self = ::getpid();
        (void)!::write(told[1], &self, sizeof self);
        ::sleep(60);
        ::_exit(0);
      }
      if (child < 0) (void)!::write(told[1], &child, sizeof child);
      ::_exit(0);  // ends holding the lock
    }
    ::close(told[1]);
    pid_t child = -1;
    // Blocks until the grandchild or the failing holder writes a pid.
    ASSERT_EQ(::read(told[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(told[0]);
    ASSERT_GT(child, 0) << "the holder took no lock or forked no child";
    // Once the wait for the holder returns, the holder has ended, so only a descriptor that
    // survived in the grandchild could still keep the lock.
    int status = 0;
    ::waitpid(holder, &status, 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB turns a lock that is still held into a failed test instead of a hang.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    // The grandchild must still be alive when the lock is tried, because a free lock after its
    // death would prove nothing. It is then killed so it does not outlive the test.
    ASSERT_EQ(::kill(child, 0), 0) << "the child still lives";
    ::kill(child, SIGKILL);
    EXPECT_TRUE(free) << "the child kept the lock of its ended parent";
  }
}

// A child forked at any step of taking or letting go of a lock holds
// nothing of it: no descriptor of what is locked, which would keep the lock
// for as long as the child lives. At each step of each kind of lock another
// thread forks; where the descriptor is open but a child would not know to
// close it, the fork waits until the step is over.
namespace forkat {

// True only while a case runs, so lock steps taken outside a case are not observed.
std::atomic<bool> watching{false};
// Handshake counters: each observed step raises asked and waits until the forker, by raising
// forked, has made that many forks.
std::atomic<int> asked{0};
std::atomic<int> forked{0};
// Only the first 64 forks have their child and step recorded, and only those are waited for and
// checked.
constexpr int kMaxForks = 64;
pid_t children[kMaxForks];
LockStep stepOf[kMaxForks];
// One bit per LockStep reached, seven in all, so a full run leaves (1 << 7) - 1 = 127.
std::atomic<int> stepsSeen{0};
// The step of the latest request; the forker reads it to label the child it makes.
std::atomic<LockStep> current{LockStep::kOpening};
// Where the locked items lie: a child holding a descriptor of anything
// under it holds a lock, or would once its parent took it.
char root[512];

// Indexed by the integer value of a LockStep, so the names must stay in the enum's order.
const char* const kStepNames[] = {"opening", "opened, not registered", "registered", "locked",
                                  "unlocking", "unregistered, not closed", "closed"};

bool isHeldOffStep(LockStep step) {
  // The two steps at which the lock code holds a fork off until the step is over, so observing
  // them must not wait long for a fork.
  return step == LockStep::kOpenedNotRegistered || step == LockStep::kUnregisteredNotClosed;
}

void observe(LockStep step) {
  if (!watching.load()) return;
  stepsSeen.fetch_or(1 << static_cast<int>(step));
  current = step;
  // The number of forks that must exist once this step's own request is served: one more than all
  // requests made before it.
  const int wanted = asked.fetch_add(1) + 1;
  if (isHeldOffStep(step)) {
    // The fork cannot happen here: give it the time it would need to.
    for (int i = 0; i < 200 && forked.load() < wanted; ++i) ::usleep(100);
    return;
  }
  // Up to 600000 waits of 100 microseconds, a minute in all, for the fork at an ordinary step.
  for (int i = 0; i < 600000 && forked.load() < wanted; ++i) ::usleep(100);
}

}  // namespace forkat

// Takes four kinds of lock through every step: an existing lock file, a lock file the lock must
// create, a folder, and an atomic write that must also remove a dead writer's temporary. At each
// step the forker thread forks a child, which exits with 1 if it holds any descriptor under the
// home's root.
TEST(Files, AChildForkedAtAnyStepOfALockHoldsNothingOfIt) {
  testkit::TemporaryHome home;
  std::snprintf(forkat::root, sizeof forkat::root, "%s", home.root().c_str());
  const std::string folder = home.root() + "/locked";
  ASSERT_TRUE(createDirectory(folder).ok());
  const std::string file = folder + "/settings.lock";
  ASSERT_TRUE(writeFileAtomically(file, std::string_view("")).ok());
  const std::string written = folder + "/suite.plist";
  const struct {
    const char* title;
    std::function<void()> lockAndLetGo;
  } cases[] = {
      {"a file", [&] { FileLock lock(file); }},
      {"a file the lock makes",
       [&] {
         (void)::unlink((folder + "/made.lock").c_str());
         // The file was unlinked just before, so this lock has to create it on each run.
         FileLock lock(folder + "/made.lock");
       }},
      {"a folder", [&] { FileLock lock(folder); }},
      {"an atomic write's temporary, beside a dead writer's",
       [&] {
         const std::string dead = written + ".tmp.dead00";
         const int fd = ::open(dead.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ::close(fd);
         ASSERT_TRUE(writeFileAtomically(written, std::string_view("new")).ok());
         // The write must also have removed the temporary that no live writer holds.
         EXPECT_FALSE(fileExists(dead));
       }},
  };
  std::atomic<bool> done{false};
  // Forks whenever a step asks, from a thread of its own, as a host's
  // thread would.
  std::thread forker([&] {
    // Polls every 50 microseconds until a step asks for a fork that has not been made yet.
    while (!done.load()) {
      const int served = forkat::forked.load();
      if (forkat::asked.load() <= served) {
        ::usleep(50);
        continue;
      }
      // Read just before the fork. observe stores the step before it raises asked, so the recorded
      // step is the one that made the request.
      const LockStep step = forkat::current.load();
      const pid_t child = ::fork();
      // The child checks its descriptors and leaves with _exit, running none of the test's
      // destructors or exit handlers.
      if (child == 0) ::_exit(testkit::holdsUnder(forkat::root, testkit::Held::kAnyItem) ? 1 : 0);
      if (served < forkat::kMaxForks) {
        forkat::children[served] = child;
        forkat::stepOf[served] = step;
      }
      // Raising forked releases the step that is waiting in observe.
      forkat::forked.store(served + 1);
    }
  });
  // From here until the hook is removed, the lock code reports each step to observe.
  setLockStepForTests(&forkat::observe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // In this order: the forker never sees more asked than forked.
    forkat::asked = 0;
    forkat::forked = 0;
    forkat::stepsSeen = 0;
    // Set last, after the counters are zeroed, so the case's first step starts from a clean count.
    forkat::watching = true;
    c.lockAndLetGo();
    forkat::watching = false;
    // The forks asked for at the last steps.
    for (int i = 0; i < 600000 && forkat::forked.load() < forkat::asked.load(); ++i) ::usleep(100);
    ASSERT_EQ(forkat::forked.load(), forkat::asked.load());
    // All seven steps must have been reached, or the case did not exercise them.
    EXPECT_EQ(forkat::stepsSeen.load(), (1 << 7) - 1) << "a step was never reached";
    for (int i = 0; i < std::min(forkat::forked.load(), forkat::kMaxForks); ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(forkat::children[i], &status, 0), forkat::children[i]);
      // An exit status of 0 means the child held nothing under the root; the message names the
      // step it was forked at.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the child forked at the step \"" << forkat::kStepNames[static_cast<int>(forkat::stepOf[i])]
          << "\" holds a locked item";
    }
  }
  // The hook is removed while the forker still runs; then the forker is stopped and joined.
  setLockStepForTests(nullptr);
  done = true;
  forker.join();
}

TEST(Files, MovingAsideNeverReplacesAnEarlierCopy) {
  testkit::TemporaryHome home;
  const std::string path = home.dataHome() + "/data.bin";
  for (char version : {'1', '2', '3'}) {
    ASSERT_TRUE(writeFileAtomically(path, std::string_view(&version, 1)).ok());
    auto aside = moveAside(path, ".corrupt");
    ASSERT_TRUE(aside.ok()) << aside.error().text();
    EXPECT_EQ(*aside, version == '1' ? path + ".corrupt" : path + ".corrupt." + version);
    EXPECT_FALSE(fileExists(path));
  }
  // The first and last copies keep their own contents, so no move wrote over an earlier copy.
  EXPECT_EQ(*readFile(path + ".corrupt"), Data{'1'});
  EXPECT_EQ(*readFile(path + ".corrupt.3"), Data{'3'});
  EXPECT_FALSE(moveAside(path, ".corrupt").ok());  // nothing to move
}

TEST(Files, ReadingStopsAtTheLimitBeforeTheBytesAreRead) {
  testkit::TemporaryHome home;
  const std::string path = home.dataHome() + "/five.bin";
  ASSERT_TRUE(writeFileAtomically(path, std::string_view("12345")).ok());
  // A limit equal to the size is enough: five bytes are read with a limit of 5, and with 4 the
  // read is refused with EFBIG.
  EXPECT_EQ(readFile(path, 5)->size(), 5u);
  auto refused = readFile(path, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EFBIG);
}

TEST(Files, CreatingAFolderSetsTheModeOfWhatItMakesOnly) {
  testkit::TemporaryHome home;
  // A shared folder someone else made, such as /tmp.
  std::string shared = home.root() + "/shared";
  // Made with mkdir and then chmod, because the umask narrows the mode given to mkdir, while chmod
  // sets the sticky bit and all permission bits exactly as given.
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::string made = shared + "/private";
  // A new folder is created inside one that already exists, and then createDirectory on the
  // existing shared folder must succeed without touching it.
  ASSERT_TRUE(createDirectory(made, 0700).ok());
  ASSERT_TRUE(createDirectory(shared).ok());

  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // The shared folder keeps its sticky bit and mode 01777, and the new folder has exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Reserved characters, spaces and each byte of non-ASCII text become percent escapes in capitals,
// while letters, digits and "-._~" stay as they are. Each encoded form decodes back to the raw
// text.
TEST(QueryString, ReservedAndNonASCIICharactersAreEscaped) {
  struct Case {
    const char* raw;
    const char* encoded;
  } cases[] = {
      {"a&b", "a%26b"}, {"k=v", "k%3Dv"},   {"1+1", "1%2B1"},         {"caf\xC3\xA9", "caf%C3%A9"},
      {"a b", "a%20b"}, {"/?#%", "%2F%3F%23%25"}, {"AZaz09-._~", "AZaz09-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncoded(c.raw), c.encoded);
    EXPECT_EQ(percentDecoded(c.encoded), std::optional<std::string>(c.raw));
  }
  // A query joins name=value pairs with "&" and escapes each side, so an "&" or "=" inside a value
  // cannot split it.
  EXPECT_EQ(queryString({{"q", "a&b=c"}, {"name", "1+1 \xC3\xA9"}}), "q=a%26b%3Dc&name=1%2B1%20%C3%A9");
  // "+" decodes as itself, not as a space.
  EXPECT_EQ(percentDecoded("1+1"), std::optional<std::string>("1+1"));
  // A lone "%", a single hex digit after it, or non-hex characters leave the text undecodable, so
  // decoding gives nullopt.
  for (const char* bad : {"%", "%4", "%ZZ", "a%G1"}) EXPECT_FALSE(percentDecoded(bad).has_value()) << bad;
}

// A path segment keeps what a segment may hold, such as ":", "@" and the sub-delimiters, and
// escapes "/", "?", "#", "%" and space. "." and ".." are escaped whole so they cannot act as dot
// segments, while "..." and "a..b" stay plain names.
TEST(PathSegment, OnlyWhatASegmentMayHoldStaysAndDotSegmentsAreEscaped) {
  struct Case {
    const char* raw;
    const char* encoded;
  } cases[] = {
      {"1:1234:ios:ab@c", "1:1234:ios:ab@c"}, {"!$&'()*+,;=", "!$&'()*+,;="}, {"a/b", "a%2Fb"},
      {"?#% ", "%3F%23%25%20"},              {"caf\xC3\xA9", "caf%C3%A9"},    {".", "%2E"},
      {"..", "%2E%2E"},                      {"...", "..."},                  {"a..b", "a..b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentEncodedPathSegment(c.raw), c.encoded) << c.raw;
    EXPECT_EQ(percentDecoded(c.encoded), std::optional<std::string>(c.raw));
  }
}

// A URL is made only from text that is already valid: no spaces, quotes, angle brackets, raw
// non-ASCII characters or broken percent escapes, and a scheme that begins with a letter and holds
// no underscore. Accepted text is kept verbatim, as absoluteString shows.
TEST(URL, TextIsAcceptedOnlyWhenItIsAURL) {
  struct Case {
    const char* text;
    bool accepted;
    const char* scheme;
    std::optional<std::string> query;
  } cases[] = {
      {"https://example.com/a?utm_source=x&b=%41#frag", true, "https", "utm_source=x&b=%41"},
      {"tolv://open?", true, "tolv", ""},
      {"tolv://open#a?b", true, "tolv", std::nullopt},
      {"/relative/path?k=v", true, "", "k=v"},
      {"a/b:c?d", true, "", "d"},
      {"", false, "", std::nullopt},
      {"https://example.com/a b", false, "", std::nullopt},
      {"https://example.com/\"quoted\"", false, "", std::nullopt},
      {"https://example.com/<x>", false, "", std::nullopt},
      {"https://example.com/cafÃ©", false, "", std::nullopt},
      {"https://example.com/?a=%", false, "", std::nullopt},
      {"https://example.com/?a=%4", false, "", std::nullopt},
      {"https://example.com/?a=%G1", false, "", std::nullopt},
      {"1http://example.com", false, "", std::nullopt},
      {"ht_tp://example.com", false, "", std::nullopt},
      {":no-scheme", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<URL> url = URL::withString(c.text);
    ASSERT_EQ(url.has_value(), c.accepted) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), c.text);
    // Relative references such as "/relative/path?k=v" and "a/b:c?d" are accepted with an empty
    // scheme; in the second, the "/" comes before the ":".
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    // query() is nullopt when no "?" comes before the fragment and "" when the "?" ends the text;
    // a "?" after "#" belongs to the fragment.
    EXPECT_EQ(url->query(), c.query) << c.text;
  }
}

TEST(Digest, MD5KnownAnswers) {
  // RFC 1321, appendix A.5.
  EXPECT_EQ(hexString(md5("").data(), 16), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexString(md5("abc").data(), 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexString(md5("message digest").data(), 16), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(UUID, RandomVersionFourAndTextForm) {
  auto a = UUID::random(), b = UUID::random();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  std::string text = a->uuidString();
  ASSERT_EQ(text.size(), 36u);
  // Position 14 holds the version digit, 4 for a random UUID, and position 19 holds the variant,
  // one of 8, 9, A or B; the text is compared in capitals.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  EXPECT_EQ(UUID::fromString(text), *a);
  // Both are refused: one string is a character short of 36, and the other has an "x" where a
  // hyphen belongs.
  EXPECT_FALSE(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5").has_value());
  EXPECT_FALSE(UUID::fromString("E621E1F8xC36C-495A-93FC-0C247A3E6E5F").has_value());
}

// Each thread, and a forked child, draws numbers of its own: a child that
// went on with its parent's generator would repeat the parent's draws.
TEST(SamplingRandom, AForkedChildAndAnotherThreadDrawNumbersOfTheirOwn) {
  using Draws = std::array<std::uint64_t, 4>;
  // Four draws are compared together, so one chance equality cannot make the test pass.
  auto draw = [] {
    Draws draws;
    for (std::uint64_t& value : draws) value = samplingRandomUInt64();
    return draws;
  };
  (void)draw();  // this thread's generator is seeded before the fork
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Draws drawn = draw();
    // The child sends its draws through the pipe, and its exit status tells whether the whole
    // array was written.
    const bool written = ::write(channel[1], drawn.data(), sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  const Draws parent = draw();
  Draws fromChild{};
  const ssize_t got = ::read(channel[0], fromChild.data(), sizeof fromChild);
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof fromChild));
  // A child that went on with its parent's seeded generator would draw the same four numbers as
  // the parent.
  EXPECT_NE(fromChild, parent);

  Draws fromThread{};
  // A new thread's generator must also differ from this thread's.
  std::thread([&] { fromThread = draw(); }).join();
  EXPECT_NE(fromThread, draw());
}

// Match positions and lengths count UTF-16 units. A character outside the Basic Multilingual Plane
// counts as two, so the "a" after one is found at 2. The case-insensitive option and Unicode
// property classes are checked too.
TEST(RegularExpression, MatchesInUTF16Units) {
  struct Case {
    const char* pattern;
    bool caseInsensitive;
    const char* text;
    std::optional<std::size_t> location;
    std::size_t length;
  } cases[] = {
      {"abc", false, "xxabc", 2, 3},
      {"abc", false, "ABC", std::nullopt, 0},
      {"abc", true, "xABC", 1, 3},
      {"a", false, "\xF0\x9F\x98\x80" "a", 2, 1},  // after a surrogate pair
      {"^\\d{3}$", false, "123", 0, 3},
      {"\\p{Lu}+", false, "abcDEF", 3, 3},
  };
  for (const auto& c : cases) {
    auto re = RegularExpression::make(c.pattern, {.caseInsensitive = c.caseInsensitive});
    ASSERT_TRUE(re.ok()) << c.pattern;
    auto match = (*re)->firstMatch(c.text);
    ASSERT_TRUE(match.ok()) << c.pattern;
    ASSERT_EQ(match->has_value(), c.location.has_value()) << c.pattern << " in " << c.text;
    if (c.location) {
      EXPECT_EQ((*match)->location, *c.location) << c.pattern;
      EXPECT_EQ((*match)->length, c.length) << c.pattern;
    }
  }
}

TEST(RegularExpression, BadPatternsAndRunawayMatchesAreErrors) {
  for (const char* bad : {"", "(", "[a-", "a{2,1}", "*"}) {
    auto re = RegularExpression::make(bad);
    ASSERT_FALSE(re.ok()) << bad;
    EXPECT_EQ(re.error().code, kRegularExpressionInvalidPattern);
  }
  // "(a+)+$" on forty a's and a "!" backtracks through a huge number of ways to split the a's, so
  // with timeLimit 5 the search must end with kRegularExpressionTimedOut.
  auto evil = RegularExpression::make("(a+)+$", {.timeLimit = 5});
  ASSERT_TRUE(evil.ok());
  auto runaway = (*evil)->isFound(std::string(40, 'a') + "!");
  ASSERT_FALSE(runaway.ok());
  EXPECT_EQ(runaway.error().code, kRegularExpressionTimedOut);
  // Text that is not UTF-8 is refused with a code of its own.
  EXPECT_EQ((*evil)->isFound(std::string("\xFF")).error().code, kRegularExpressionInvalidText);
}

namespace {

// Asks for stretches of `units` and says no at the `stopAt`-th stretch
// entered (0: never), counting what it is shown.
class StretchObserver final : public RegularExpression::SearchObserver {
 public:
  StretchObserver(std::size_t units, std::size_t stopAt) : units_(units), stopAt_(stopAt) {}
  // Neither the end of a step nor a position reached stops the search; only entered can.
  bool stepEnded() override { return true; }
  bool reached(std::size_t) override { return true; }
  std::size_t stretchUnits() const override { return units_; }
  // Counts each stretch and its units, and says no exactly when the count reaches stopAt. With
  // stopAt 0 that never happens, because the count starts at 1.
  bool entered(std::size_t units) override {
    ++stretches;
    entered_ += units;
    return stretches != stopAt_;
  }
  std::size_t stretches = 0;
  std::size_t enteredUnits() const { return entered_; }

 private:
  std::size_t units_;
  std::size_t stopAt_;
  std::size_t entered_ = 0;
};

// Turns a result into "error <code>", "none" or "<location>+<length>", so two searches compare in
// one EXPECT_EQ and a failure shows both results.
std::string describe(const Result<std::optional<RegularExpression::Range>>& found) {
  if (!found) return "error " + std::to_string(found.error().code);
  if (!*found) return "none";
  return std::to_string((*found)->location) + "+" + std::to_string((*found)->length);
}

// Patterns of every kind of construct, and texts around stretch
// boundaries (surrogate pairs across them included).
struct StretchCase {
  const char16_t* pattern;
  bool caseInsensitive;
  std::u16string text;
};
std::vector<StretchCase> stretchCases() {
  // Characters outside the Basic Multilingual Plane at several offsets, so some stretches of 1, 2,
  // 3 or 7 units split a surrogate pair.
  const std::u16string pairs = u"ab\U0001F600cd\U0001F600\U0001F600e\U0001F600fgh\U0001F600";
  const std::u16string words = u"the order was sent to jane.doe@example.org, then to JOE@test.net today";
  const std::u16string as(100, u'a');
  // The patterns cover literal text, classes, inline flags, case folding, backreferences,
  // lookbehind and lookahead, atomic and possessive groups, grapheme clusters, word boundaries,
  // anchors and empty matches. The texts of 100 a's make lookarounds read far past the current
  // position.
  return {
      {u"jane\\.doe@\\w+\\.org", false, words},
      {u"[\\w.+-]+@[\\w-]+\\.\\w+", false, words},
      {u"(?i)joe@TEST", false, words},
      {u"JANE", true, words},
      {u"\\bto\\b.*\\btoday$", false, words},
      {u"(\\w+) \\1", false, u"say what what again"},
      {u"(?i)(\\w+) \\1", false, u"say What wHAT again"},
      {u"(?<=sent )to", false, words},
      {u"(?<!e)t[aeo]", false, words},
      {u"\\X\\X\\X$", false, pairs},
      {u"\U0001F600f", false, pairs},
      {u"[\U0001F600]+e", false, pairs},
      {u".\\b", false, pairs},
      {u"(?w)\\b\\w+\\b", false, words},
      {u"(?:(?=[a-z]*1)a)+1", false, as + u"1"},
      {u"(?:(?=[a-z]*1)a)+2", false, as + u"1"},
      {u"(?:(?=.*1)a)+$", false, as + u"1"},
      {u"(?:a(?>[a-z]*)(?<=1)|a)+1", false, as + u"1"},
      {u"[a-z]*+1", false, as + u"1"},
      {u"(a+)\\1$", false, as},
      {u"a{99}(?!a)", false, as},
      {u"$", false, words},
      {u"x?", false, words},
  };
}

}  // namespace

TEST(RegularExpression, ASearchReadInStretchesFindsWhatAWholeTextSearchFinds) {
  for (const StretchCase& c : stretchCases()) {
    auto re = RegularExpression::make(c.pattern, {.caseInsensitive = c.caseInsensitive});
    ASSERT_TRUE(re.ok()) << re.error().description;
    // The search without an observer gives the answer that every search read in stretches must
    // match.
    const std::string whole = describe((*re)->firstRange(c.text));
    for (const std::size_t units : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
      StretchObserver observer(units, 0);
      EXPECT_EQ(describe((*re)->firstRange(c.text, &observer)), whole) << (*re)->pattern() << ", stretches of " << units;
      // A text that fits in one stretch need not enter any, so only longer texts must show at
      // least one stretch.
      if (c.text.size() > units) {
        EXPECT_GT(observer.stretches, 0u) << (*re)->pattern();
      }
    }
  }
}

TEST(RegularExpression, ASearchStoppedAsItEntersAnyStretchEndsStopped) {
  // Whatever the engine was doing when it was told no, the search ends at
  // once, stopped, whatever it would have found.
  for (const StretchCase& c : stretchCases()) {
    auto re = RegularExpression::make(c.pattern, {.caseInsensitive = c.caseInsensitive});
    ASSERT_TRUE(re.ok());
    StretchObserver counting(7, 0);
    ASSERT_TRUE((*re)->firstRange(c.text, &counting).ok());
    // A run that entered 400 stretches gives a stride of 10, so a stop is tried at stretches 1,
    // 11, ..., 391, forty runs in all. A run with fewer than 80 stretches tries every stretch.
    const std::size_t stride = std::max<std::size_t>(1, counting.stretches / 40);
    for (std::size_t stopAt = 1; stopAt <= counting.stretches; stopAt += stride) {
      StretchObserver observer(7, stopAt);
      EXPECT_EQ(describe((*re)->firstRange(c.text, &observer)), "error " + std::to_string(kRegularExpressionStopped))
          << (*re)->pattern() << ", stopped at stretch " << stopAt;
      // The count must equal stopAt exactly, which catches a search that entered one more stretch
      // after being told no.
      EXPECT_EQ(observer.stretches, stopAt) << (*re)->pattern() << ": no stretch is entered once stopped";
    }
  }
}

TEST(RegularExpression, TheUnitsAnEngineScansBetweenItsStepsAreShownAsItReadsThem) {
  // Each repetition of the group looks ahead over the rest of the text,
  // saving one state: the engine reads some n^2/2 units in less than a
  // step, and the stretches it enters hold them.
  constexpr std::size_t n = 2000;
  auto re = RegularExpression::make(u"(?:(?=[a-z]*1)a)+1", {});
  ASSERT_TRUE(re.ok());
  StretchObserver observer(64, 0);
  // The whole text matches from location 0: n a's and the "1", 2001 units.
  EXPECT_EQ(describe((*re)->firstRange(std::u16string(n, u'a') + u"1", &observer)), "0+2001");
  EXPECT_GE(observer.enteredUnits(), n * n / 4);
}

// An observer matches by name, by sender or by both, and one with an empty name hears every name
// from its sender. An observer given a queue function is not run when the notification is posted;
// its work is handed to that function.
TEST(NotificationCenter, DeliversByNameAndSenderAndStopsAfterRemoval) {
  NotificationCenter center;
  int sender = 0, other = 0;
  std::vector<std::string> seen;
  std::vector<std::function<void()>> deferred;
  auto byName = center.addObserverForName("ping", nullptr, nullptr,
                                          [&](const Notification& n) { seen.push_back("name:" + n.name); });
  center.addObserverForName("", &sender, nullptr, [&](const Notification& n) {
    seen.push_back("sender:" + n.name + ":" + n.userInfo.at("k").description());
  });
  auto queued = center.addObserverForName("ping", nullptr, [&](std::function<void()> run) { deferred.push_back(run); },
                                          [&](const Notification&) { seen.push_back("queued"); });
  // The ping from sender reaches the name observer and the sender observer at once and queues the
  // third observer's work; the pong from another sender matches none of them.
  center.postNotificationName("ping", &sender, {{"k", 1}});
  center.postNotificationName("pong", &other, {{"k", 2}});
  EXPECT_EQ(seen, (std::vector<std::string>{"name:ping", "sender:ping:1"}));
  ASSERT_EQ(deferred.size(), 1u);
  center.removeObserver(queued);
  center.removeObserver(byName);
  // The deferred call belongs to an observer that has already been removed, so it adds nothing to
  // seen.
  deferred[0]();  // removed before it ran: skipped
  // byName is removed and the sender observer is tied to &sender, so a ping with no sender is
  // heard by no one and seen stays at two.
  center.postNotificationName("ping");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ProcessInfo, ArgumentsEnvironmentAndDeviceFacts) {
  testkit::TemporaryHome home;
  ProcessInfo::setArguments({"/usr/bin/tolv", "-DebugOnDeviceConversionMeasurement"});
  // hasArgument skips the first argument, the executable, whose last path component is also what
  // processName gives.
  EXPECT_TRUE(ProcessInfo::hasArgument("-DebugOnDeviceConversionMeasurement"));
  EXPECT_FALSE(ProcessInfo::hasArgument("/usr/bin/tolv"));
  EXPECT_EQ(ProcessInfo::processName(), "tolv");

  struct Language {
    std::optional<std::string> language, all, lang;
    std::vector<std::string> expected;
  } languages[] = {
      {std::nullopt, std::nullopt, "de_DE.UTF-8", {"de-DE"}},
      {"fr_CA:en", std::nullopt, "de_DE.UTF-8", {"fr-CA", "en"}},
      // The C and POSIX locales, and no locale at all, speak English.
      {std::nullopt, std::nullopt, "C.UTF-8", {"en"}},
      {std::nullopt, "POSIX", "de_DE.UTF-8", {"en"}},
      {"C", std::nullopt, "C", {"en"}},
      {"", "", "", {"en"}},
  };
  for (const auto& l : languages) {
    // Each case sets the variables through overrides. LANGUAGE lists languages separated by ":",
    // and each locale has its "_" turned into "-" and its encoding after "." dropped.
    ProcessInfo::setEnvironmentOverride("LANGUAGE", l.language);
    ProcessInfo::setEnvironmentOverride("LC_ALL", l.all);
    // Set empty in every case so the process's own LC_MESSAGES cannot decide; the all-empty case
    // shows that empty counts as not set.
    ProcessInfo::setEnvironmentOverride("LC_MESSAGES", "");
    ProcessInfo::setEnvironmentOverride("LANG", l.lang);
    EXPECT_EQ(Device::preferredLanguages(), l.expected) << "LANG=" << l.lang.value_or("(unset)");
  }
  ProcessInfo::clearEnvironmentOverrides();
  // Read from the process's own environment the same way: names that only
  // begin alike are other variables.
  const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGX", "LC_ALLX"};
  // The real values are saved first and put back afterwards, so the test leaves the process
  // environment as it found it.
  std::vector<std::optional<std::string>> savedLanguages;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    savedLanguages.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  struct Environment {
    std::vector<std::pair<const char*, const char*>> set;
    std::vector<std::string> expected;
  } environments[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANGX", "ja_JP"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANGUAGE", "it_IT:en"}, {"LANG", "pt_BR.UTF-8"}}, {"it-IT", "en"}},
      {{{"LC_ALLX", "ja_JP"}, {"LC_MESSAGES", "sv_SE"}, {"LANG", "pt_BR"}}, {"sv-SE"}},
      {{{"LC_ALL", "nl_NL"}, {"LC_MESSAGES", "sv_SE"}}, {"nl-NL"}},
      {{}, {"en"}},
  };
  // The cases show the order: LANGUAGE before LANG, LC_ALL before LC_MESSAGES, LC_MESSAGES before
  // LANG, and "en" when nothing is set.
  for (const auto& e : environments) {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : e.set) ::setenv(name, value, 1);
    EXPECT_EQ(Device::preferredLanguages(), e.expected) << (e.set.empty() ? "nothing set" : e.set.back().second);
  }
  for (std::size_t i = 0; i < std::size(kVariables); ++i) {
    if (savedLanguages[i]) {
      ::setenv(kVariables[i], savedLanguages[i]->c_str(), 1);
    } else {
      ::unsetenv(kVariables[i]);
    }
  }

  Device::setSystemVersion("17.4.1");
  EXPECT_EQ(Device::systemVersion(), "17.4.1");
  Device::setSystemVersion(std::nullopt);
  // Once the override is cleared, the version comes from the system again, and the test requires
  // only that it is not empty.
  EXPECT_FALSE(Device::systemVersion().empty());

  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  ::setenv("TZ", "<-0930>9:30", 1);
  // A POSIX TZ offset counts west of UTC, so <-0930> with 9:30 is 9 * 3600 + 30 * 60 = 34200
  // seconds behind UTC, which gives -34200.
  EXPECT_EQ(Device::timeZoneOffsetSeconds(), -34200);
  ::setenv("TZ", "<+0545>-5:45", 1);
  // The same rule with the sign turned: -5:45 is 5 * 3600 + 45 * 60 = 20700 seconds ahead.
  EXPECT_EQ(Device::timeZoneOffsetSeconds(), 20700);
  if (oldTZ) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");

  std::string vendor = Device::identifierForVendor();
  EXPECT_TRUE(UUID::fromString(vendor).has_value());
  // The vendor identifier must survive a relaunch of the same home.
  home.relaunch();
  EXPECT_EQ(Device::identifierForVendor(), vendor);
  ProcessInfo::setArguments({});
}

TEST(Bundle, InfoPlistValuesAndResources) {
  testkit::TemporaryHome home;
  // Without an Info.plist: the program's own default, else one made from the executable's name.
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.tolv.host.foundation-test");
  Bundle::setDefaultBundleIdentifier(kToyBundleIdentifier);
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), kToyBundleIdentifier);
  // UserDefaults::suite with an empty name takes the main bundle's identifier, so the standard
  // domain's name follows the override.
  EXPECT_EQ(UserDefaults::standard()->name(), kToyBundleIdentifier);
  Bundle::setDefaultBundleIdentifier(std::nullopt);
  // Clearing the override brings back the program's own default.
  EXPECT_EQ(Bundle::defaultBundleIdentifier(), "com.tolv.host.foundation-test");
  home.setInfoPlist({{"CFBundleIdentifier", "com.example.host"},
                     {"CFBundleShortVersionString", "2.1"},
                     {"CFBundleVersion", "210"},
                     {"ZarnholtScreenReportingEnabled", false}});
  // A resource file written into the bundle directory, which pathForResource must find by name and
  // extension below.
  ASSERT_TRUE(writeFileAtomically(home.bundleDirectory() + "/DralixService-Info.plist", std::string_view("x")).ok());
  auto bundle = Bundle::main();
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.host");
  EXPECT_EQ(bundle->shortVersionString(), "2.1");
  EXPECT_EQ(bundle->bundleVersion(), "210");
  EXPECT_EQ(*bundle->objectForInfoDictionaryKey("ZarnholtScreenReportingEnabled"), Object(false));
  // A key the Info.plist lacks gives a null pointer.
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);
  EXPECT_EQ(bundle->pathForResource("DralixService-Info", "plist"),
            std::optional<std::string>(home.bundleDirectory() + "/DralixService-Info.plist"));
  EXPECT_FALSE(bundle->pathForResource("Absent", "plist").has_value());
}

// Sets the variables of the data home for the scope and puts them back after.
class DataHomeVariables {
 public:
  // Saves the four variables and clears the Paths overrides for the home, the keychain folder and
  // the application identifier, so the paths under test come from the environment alone.
  DataHomeVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    Paths::setHome("");
    Paths::setKeychainDirectory("");
    Paths::setApplicationIdentifier(std::nullopt);
  }
  // Puts the variables back and clears the identifier overrides, but leaves the home and keychain
  // folder in Paths alone; each test sets those back itself after the scope.
  ~DataHomeVariables() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      saved_[i] ? ::setenv(kNames[i], saved_[i]->c_str(), 1) : ::unsetenv(kNames[i]);
    }
    Bundle::setDefaultBundleIdentifier(std::nullopt);
    Paths::setApplicationIdentifier(std::nullopt);
  }
  // HOME is always "/u" and the keychain variable always unset, so expected paths can be written
  // out in full; a null argument unsets its variable.
  void set(const char* tolvHome, const char* xdgDataHome) {
    tolvHome ? ::setenv("TOLV_HOME", tolvHome, 1) : ::unsetenv("TOLV_HOME");
    xdgDataHome ? ::setenv("XDG_DATA_HOME", xdgDataHome, 1) : ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TOLV_KEYCHAIN_HOME");
    ::setenv("HOME", "/u", 1);
  }

 private:
  // kNames and saved_ share one order, index for index.
  static constexpr const char* kNames[] = {"TOLV_HOME", "XDG_DATA_HOME", "HOME", "TOLV_KEYCHAIN_HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// Without $TOLV_HOME each program's data home is its own, named by its bundle
// identifier under the user's data folder, or by the app ID it configures
// when no identifier names it; the toy keeps "tolv". Nothing named, no home
// yet.
TEST(Paths, EachProgramHasADataHomeOfItsOwn) {
  testkit::TemporaryHome home;
  {
    DataHomeVariables variables;
    struct Case {
      const char* tolvHome;
      const char* xdgDataHome;
      const char* identifier;  // in the Info.plist; "" none; nullptr: the toy's, set by its program
      const char* appID;       // configured; nullptr none
      const char* expected;    // "" no home
    };
    // With HOME "/u" and nothing else set, com.example.one gives /u/.local/share/com.example.one,
    // and an XDG_DATA_HOME of "/x" takes the place of /u/.local/share. The first variable that set
    // takes, when given, is the home itself, whatever the identifier. A program with neither an
    // identifier nor an app ID gets no home, and every path derived from it is "".
    const Case cases[] = {
        {nullptr, nullptr, "com.example.one", nullptr, "/u/.local/share/com.example.one"},
        {nullptr, nullptr, "com.example.my_app-2", "1:1:ios:a", "/u/.local/share/com.example.my_app-2"},
        {nullptr, "/x", "com.example.one", nullptr, "/x/com.example.one"},
        {nullptr, nullptr, nullptr, "1:1:ios:a", "/u/.local/share/tolv"},
        {nullptr, "/x", nullptr, nullptr, "/x/tolv"},
        {"/t", "/x", "com.example.one", nullptr, "/t"},
        {"/t", "/x", "", nullptr, "/t"},
        {nullptr, nullptr, "a b/c", nullptr, "/u/.local/share/a%20b%2Fc"},
        {nullptr, nullptr, "com.Example.App", nullptr, "/u/.local/share/com.%45xample.%41pp"},
        // Only the toy's own program gets the toy's folder.
        {nullptr, nullptr, "com.tolv.fluid", nullptr, "/u/.local/share/com.tolv.fluid"},
        {nullptr, nullptr, "", "1:1234:ios:ABcd", "/u/.local/share/app@1%3A1234%3Aios%3A%41%42cd"},
        {nullptr, "/x", "", "x-keychain", "/x/app@x%2Dkeychain"},
        {nullptr, "/x", "", nullptr, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.identifier ? c.identifier : "toy") + " " + (c.appID ? c.appID : "-") + " " +
                   (c.xdgDataHome ? c.xdgDataHome : "-"));
      variables.set(c.tolvHome, c.xdgDataHome);
      if (c.identifier) {
        // An empty identifier writes an Info.plist without one; a null identifier leaves the toy's
        // identifier to the program's default.
        home.setInfoPlist(*c.identifier ? Dictionary{{"CFBundleIdentifier", c.identifier}} : Dictionary{});
      } else {
        home.setInfoPlist({});
        Bundle::setDefaultBundleIdentifier(kToyBundleIdentifier);
      }
      if (c.appID) {
        EXPECT_TRUE(Paths::setApplicationIdentifier(c.appID));
      }
      const std::string expected = c.expected;
      EXPECT_EQ(Paths::home(), expected);
      // The other folders hang off the home: Library/Application Support, Library/Preferences, and
      // a keychain folder beside it named home + "-keychain".
      EXPECT_EQ(Paths::applicationSupportDirectory(), expected.empty() ? "" : expected + "/Library/Application Support");
      EXPECT_EQ(Paths::preferencesDirectory(), expected.empty() ? "" : expected + "/Library/Preferences");
      EXPECT_EQ(Paths::keychainDirectory(), expected.empty() ? "" : expected + "-keychain");
      // Reset after each case, so the next case starts with neither a default identifier nor an
      // app ID.
      Bundle::setDefaultBundleIdentifier(std::nullopt);
      Paths::setApplicationIdentifier(std::nullopt);
    }
  }
  // DataHomeVariables does not restore these, so the temporary home and keychain folder are set
  // back here.
  Paths::setHome(home.dataHome());
  Paths::setKeychainDirectory(home.keychainDirectory());
}

// Where HOME is not set, the account's own home folder holds the data
// folder; an account without one of its own (no entry in the user
// database, or a home folder another owns) gets no data home, rather than
// one under /tmp that anyone may have made first. Each runs in a child
// process of that user.
TEST(Paths, WithoutHomeTheAccountsOwnFolderOrNone) {
  // Only root can setuid to the other accounts.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as other users";
  // A user id no entry names, and an account whose home is not its own.
  uid_t unnamed = 0;
  // Searches a small range of user ids for one that getpwuid cannot name.
  for (uid_t uid = 0x7ffe0000; uid < 0x7ffe0100 && !unnamed; ++uid) {
    if (!::getpwuid(uid)) unnamed = uid;
  }
  ASSERT_NE(unnamed, 0u);
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootHome = root->pw_dir;
  struct Case {
    const char* title;
    uid_t uid;
    std::string expected;  // "" none
  };
  std::vector<Case> cases = {{"no entry", unnamed, ""}};
  // The daemon case runs only where that account exists and its home belongs to another user, and
  // the root case only where root owns its home, so the cases fit the system the test runs on.
  if (const passwd* daemon = ::getpwnam("daemon"); daemon) {
    struct stat folder{};
    if (::stat(daemon->pw_dir, &folder) == 0 && folder.st_uid != daemon->pw_uid) {
      cases.push_back({"a home another owns", daemon->pw_uid, ""});
    }
  }
  struct stat rootFolder{};
  if (::stat(rootHome.c_str(), &rootFolder) == 0 && rootFolder.st_uid == 0) {
    cases.push_back({"its own", 0, rootHome + "/.local/share/com.example.one"});
  }
  testkit::TemporaryHome home;
  DataHomeVariables variables;
  // set puts HOME to "/u", and it is unset right after, so the home must come from the account's
  // entry.
  variables.set(nullptr, nullptr);
  ::unsetenv("HOME");
  home.setInfoPlist({{"CFBundleIdentifier", "com.example.one"}});
  Paths::setHome("");
  Paths::setKeychainDirectory("");
  // Read here: the other users cannot read the test's folder.
  ASSERT_EQ(Bundle::main()->bundleIdentifier(), "com.example.one");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Distinct exit codes tell which step failed: 10 for setuid, 11 for the home, 12 for the
      // keychain folder.
      if (::setuid(c.uid) != 0) ::_exit(10);
      const std::string h = Paths::home();
      if (h != c.expected) ::_exit(11);
      if (Paths::keychainDirectory() != (c.expected.empty() ? "" : c.expected + "-keychain")) ::_exit(12);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  Paths::setHome(home.dataHome());
  Paths::setKeychainDirectory(home.keychainDirectory());
}

// The folder names written so that no two programs meet, also where the
// file system ignores case: every name (by identifier or by app ID) is
// compared with the others with ASCII case folded, as a case-folding file
// system compares them.
TEST(Paths, NoTwoProgramsShareADataHomeOrAKeychainFolder) {
  testkit::TemporaryHome home;
  {
    DataHomeVariables variables;
    variables.set(nullptr, "/x");
    const std::string longName(300, 'a');
    // Includes pairs that differ only in case, in punctuation or in a percent escape; names ending
    // in "-keychain"; dot names; names over 255 characters that differ only at the end; and an
    // empty identifier.
    const std::vector<std::string> identifiers = {
        "probe_x", "probe-x", "probe%5Fx", "a/b", "a b", "a-b", "a%2Fb", "caf\xc3\xa9", "caf\xc3\xbc", "caf--",
        "com.example.x", "com.example.x-keychain", "com.example.x%2Dkeychain", "com.example.x-KEYCHAIN", "tolv",
        "TOLV", "Tolv", "tolv-keychain", "%74olv", "com.Example.App", "com.example.app", "COM.EXAMPLE.APP",
        "com.tolv.host.probe", ".", "..", "...", "%2E", "", "@", "a@b", "app@x", longName + "1", longName + "2",
        std::string(100, '/') + "1", std::string(100, '/') + "2", "com.tolv.fluid", "com.tolv.fluid.x",
        "1:1234:ios:abcd"};
    // Every name of up to three characters from letters either way, a
    // keychain folder's last letter, and the marks the names are written
    // with.
    std::vector<std::string> generated;
    const std::string alphabet = "aAnN-.%@";
    // With 8 symbols there are 8 + 64 + 512 = 584 names of one to three characters.
    for (std::size_t length = 1; length <= 3; ++length) {
      std::vector<std::size_t> at(length, 0);
      while (true) {
        std::string name;
        for (std::size_t i : at) name += alphabet[i];
        generated.push_back(name);
        // Counts like an odometer: a position that wraps to 0 carries into the next, and when the
        // last position wraps, every name of this length has been made.
        std::size_t i = 0;
        while (i < length && ++at[i] == alphabet.size()) at[i++] = 0;
        if (i == length) break;
      }
    }
    struct Folders {
      std::string name, home, keychain;
    };
    std::vector<Folders> folders;
    home.setInfoPlist({});
    Bundle::setDefaultBundleIdentifier(kToyBundleIdentifier);
    folders.push_back({"the toy", Paths::home(), Paths::keychainDirectory()});
    EXPECT_EQ(folders.back().home, "/x/tolv");
    EXPECT_EQ(folders.back().keychain, "/x/tolv-keychain");
    Bundle::setDefaultBundleIdentifier(std::nullopt);
    for (const std::string& identifier : identifiers) {
      home.setInfoPlist(identifier.empty() ? Dictionary{} : Dictionary{{"CFBundleIdentifier", identifier}});
      if (identifier.empty()) Bundle::setDefaultBundleIdentifier("");
      folders.push_back({"Info.plist " + identifier, Paths::home(), Paths::keychainDirectory()});
      Bundle::setDefaultBundleIdentifier(std::nullopt);
    }
    home.setInfoPlist({});
    for (const std::string& name : generated) {
      // Named so by its Info.plist or by itself, it is one program.
      if (std::find(identifiers.begin(), identifiers.end(), name) != identifiers.end()) continue;
      Bundle::setDefaultBundleIdentifier(name);
      folders.push_back({"set " + name, Paths::home(), Paths::keychainDirectory()});
      Bundle::setDefaultBundleIdentifier(std::nullopt);
    }
    // Each identifier and each generated name is also tried as an app ID, except the empty one.
    std::vector<std::string> appIDs = identifiers;
    for (const std::string& name : generated) {
      if (std::find(identifiers.begin(), identifiers.end(), name) == identifiers.end()) appIDs.push_back(name);
    }
    for (const std::string& appID : appIDs) {
      if (appID.empty()) continue;  // the core refuses an empty app ID
      EXPECT_TRUE(Paths::setApplicationIdentifier(appID));
      folders.push_back({"app ID " + appID, Paths::home(), Paths::keychainDirectory()});
      Paths::setApplicationIdentifier(std::nullopt);
    }
    auto folded = [](std::string name) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name;
    };
    // Maps each folded folder to the first program that got it; a second emplace of the same key
    // is the collision the test forbids.
    std::map<std::string, std::string> seen;  // folded folder -> whose
    for (const Folders& f : folders) {
      SCOPED_TRACE(f.name);
      for (const std::string& folder : {f.home, f.keychain}) {
        // Every folder must be a single name directly under "/x/", with no slash, not "." or "..",
        // and at most 255 bytes, the usual limit for a file name.
        ASSERT_TRUE(folder.starts_with("/x/")) << folder;
        const std::string name = folder.substr(3);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_LE(name.size(), 255u) << name;
        auto [it, inserted] = seen.emplace(folded(folder), f.name);
        EXPECT_TRUE(inserted) << folder << " is, case aside, " << it->second << "'s home or keychain";
      }
    }
    // The same program finds the same home again.
    home.setInfoPlist({{"CFBundleIdentifier", "a/b"}});
    home.relaunch();
    // The identifier "a/b" gets the folder a%2Fb again after a relaunch.
    EXPECT_EQ(Paths::home(), "/x/a%2Fb");
    home.setInfoPlist({});
    home.relaunch();
    EXPECT_TRUE(Paths::setApplicationIdentifier("1:1234:ios:abcd"));
    // The app ID gives "app@" followed by the ID with each ":" escaped.
    EXPECT_EQ(Paths::home(), "/x/app@1%3A1234%3Aios%3Aabcd");
  }
  Paths::setHome(home.dataHome());
  Paths::setKeychainDirectory(home.keychainDirectory());
}

// The build before wrote capitals in a folder's name as they are. A
// program named so takes over the folder spelt exactly as its name was,
// with its keychain folder, and never one spelt otherwise, which another
// program made.
TEST(Paths, AProgramTakesOverTheFolderAnEarlierBuildSpeltItsNameWith) {
  testkit::TemporaryHome home;
  {
    DataHomeVariables variables;
    const std::string data = home.root() + "/data";
    variables.set(nullptr, data.c_str());
    struct Case {
      const char* identifier;
      const char* existing;  // the folder the build before made
      const char* expected;  // the home, holding that folder's file when taken over
      bool takenOver;
    };
    // The first folder is taken over: it was spelt exactly like the identifier and is moved to the
    // escaped spelling. The second is left alone, because it differs in case from the identifier
    // and so belongs to another program. The third name has no capitals, so the old and new
    // spellings are the same folder.
    const Case cases[] = {
        {"com.Example.App", "com.Example.App", "com.%45xample.%41pp", true},
        {"com.Other.App", "com.other.app", "com.%4Fther.%41pp", false},
        {"com.plain.app", "com.plain.app", "com.plain.app", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.identifier);
      const std::string earlier = data + "/" + c.existing;
      // The earlier build's folder with a marker file in it, and its keychain folder beside it.
      ASSERT_TRUE(writeFileAtomically(earlier + "/Library/mark", std::string_view(c.existing)).ok());
      ASSERT_TRUE(writeFileAtomically(earlier + "-keychain/keychain.plist", std::string_view("k")).ok());
      home.setInfoPlist({{"CFBundleIdentifier", c.identifier}});
      const std::string expected = data + "/" + c.expected;
      EXPECT_EQ(Paths::home(), expected);
      EXPECT_EQ(fileExists(expected + "/Library/mark"), c.takenOver);
      EXPECT_EQ(fileExists(expected + "-keychain/keychain.plist"), c.takenOver);
      // The old folder is gone only when it was moved to a name different from its own.
      EXPECT_EQ(fileExists(earlier + "/Library/mark"), !c.takenOver || expected == earlier);
    }
  }
  Paths::setHome(home.dataHome());
  Paths::setKeychainDirectory(home.keychainDirectory());
}

// A console nobody reads: standard error is a pipe, full. A line with a
// bound waits for it no longer than that, also behind a line another thread
// is still writing there; the next waits for nothing; and once the pipe is
// read again, lines get through.
TEST(Log, ALineWithABoundWaitsForAConsoleNobodyReadsNoLongerThanThat) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int savedError = ::dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  // Standard error now writes into the pipe, whose read end nobody reads until the drains below.
  ASSERT_GE(::dup2(ends[1], STDERR_FILENO), 0);
  // Filled through the same open pipe, without blocking.
  const int flags = ::fcntl(ends[1], F_GETFL);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  // Writes until the nonblocking pipe refuses more, so the pipe is full before any log line is
  // written.
  while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  // Blocking again, so a log writer without a bound waits for room.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, flags), 0);
  // Reads whatever the pipe holds without waiting and returns it.
  auto readAll = [&] {
    std::string text;
    const int readFlags = ::fcntl(ends[0], F_GETFL);
    ::fcntl(ends[0], F_SETFL, readFlags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(ends[0], F_SETFL, readFlags);
    return text;
  };

  // A writer without a bound waits in the full pipe, holding the console.
  std::thread held([] { logLine("held"); });
  auto bounded = [](const char* line) {
    return std::async(std::launch::async, [line] {
      // Bounds the logLine calls made while this object lives to 50 ms.
      LogLinesWithin within(std::chrono::milliseconds(50));
      logLine(line);
    });
  };
  auto first = bounded("left out");
  // Each bounded line must give up and return well within 30 seconds, even though the console is
  // held and the pipe is full.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto second = bounded("left out too");
  EXPECT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Draining lets the held line finish, and after that a bounded line finds room and gets through.
  std::string drained = readAll();
  held.join();
  drained += readAll();
  auto third = bounded("through");
  EXPECT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  drained += readAll();
  ASSERT_GE(::dup2(savedError, STDERR_FILENO), 0);
  ::close(savedError);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_NE(drained.find("held\n"), std::string::npos);
  // Neither bounded line that gave up shows up in what the pipe held.
  EXPECT_EQ(drained.find("left out"), std::string::npos);
  EXPECT_NE(drained.find("through\n"), std::string::npos);
}

TEST(ProcessExit, AWorkerStillRunningFindsTheProcessWideStateInPlace) {
  // The threadsafe style runs the death test in a fresh start of the test program, so the exit
  // happens in a process without the other tests' threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ExitRace runs the worker while the process exits. The worker waits on a condition with a
  // deadline already past and reads the clock, a user-defaults value, the arguments, and writes a
  // log line. UserDefaults keeps its registry in an object it never destroys, so a suite looked up
  // during exit still finds it. The process must exit with code 0 rather than crash.
  EXPECT_EXIT(
      {
        testkit::ExitRace race;
        // A home where nothing can be created: the step only reads.
        Paths::setHome("/dev/null/tolv");
        setLogSink([kept = std::make_shared<std::string>()](std::string_view line) { kept->assign(line); });
        race.exitWhileRunning([] {
          std::mutex mutex;
          std::condition_variable cv;
          std::unique_lock lock(mutex);
          (void)waitUntil(cv, lock, Deadline::afterSeconds(0), [] { return false; });
          (void)now();
          (void)UserDefaults::suite("")->objectForKey("k");
          (void)ProcessInfo::arguments();
          logLine("still running");
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace services_test

}  // namespace foundation
